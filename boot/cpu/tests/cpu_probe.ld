/* The probe: its own code first, linked at 0 and run wherever it is loaded. */
ENTRY(probe_entry)
SECTIONS {
  . = 0;
  .text : {
    KEEP(*(.text.probe))
    KEEP(*(SORT(.head.text.*)))
  }
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) }
}
