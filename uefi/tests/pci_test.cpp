// Stopping PCI DMA, against the test firmware's PCI functions.
#include <gtest/gtest.h>

#include <vector>

#include "uefi/console.h"
#include "uefi/pci.h"
#include "uefi/tests/test_firmware.h"

namespace {

using Service = FirmwareService;

// Compared byte for byte with console_messages(), where a line ends in a bare newline.
const char* const locate_message = "EFI stub: ERROR: Failed to locate PCI I/O handles'\n";
const char* const allocate_message = "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n";
const char* const write_message = "EFI stub: ERROR: Failed to disable PCI busmastering\n";

class StopPciBusMastering : public ::testing::Test {
 protected:
  void SetUp() override { stub_log_level = 7; }
};

// Lists the disconnected controllers in call order and checks on the way that driver image and
// child are null, which in UEFI asks for all drivers of the controller to be disconnected.
std::vector<EFI_HANDLE> disconnected(const TestFirmware& fw) {
  std::vector<EFI_HANDLE> handles;
  for (const DisconnectCall& call : fw.disconnect_calls) {
    EXPECT_EQ(call.driver_image, nullptr);
    EXPECT_EQ(call.child, nullptr);
    handles.push_back(call.controller);
  }
  return handles;
}

// The access log holds reads as well, so just the writes are picked out, in the order they were
// made.
std::vector<EFI_HANDLE> written(const TestFirmware& fw) {
  std::vector<EFI_HANDLE> handles;
  for (const PciConfigAccess& a : fw.pci_config_accesses) {
    if (a.service == Service::pci_io_config_write) handles.push_back(a.handle);
  }
  return handles;
}

TEST_F(StopPciBusMastering, DisconnectsDevicesThenClearsBridges) {
  struct Device {
    const char* name;
    uint32_t bus;
    uint16_t class_word;
    uint16_t command;
    bool disconnected;
    uint16_t command_after;
  };
  // A device is disconnected unless it is on bus 0 or its class word is 0x0300; 0x0380 on the same
  // bus does go. The second pass changes class 0x0604 alone and clears bit 0x0004 of the command,
  // on bus 0 too: 0x0147 becomes 0x0143 and 0xFFFF becomes 0xFFFB. A network device keeps 0x0006
  // with that bit set, and a bridge at 0x0003 has nothing to clear and gets no write.
  const Device devices[] = {
      {"vga display on bus 1", 1, 0x0300, 0x0007, false, 0x0007},
      {"other display on bus 1", 1, 0x0380, 0x0007, true, 0x0007},
      {"network on bus 0", 0, 0x0200, 0x0006, false, 0x0006},
      {"network on bus 2", 2, 0x0200, 0x0006, true, 0x0006},
      {"bridge on bus 0", 0, 0x0604, 0x0147, false, 0x0143},
      {"bridge on bus 1", 1, 0x0604, 0xFFFF, true, 0xFFFB},
      {"bridge not mastering", 1, 0x0604, 0x0003, true, 0x0003},
      {"vga display on bus 0", 0, 0x0300, 0x0007, false, 0x0007},
  };
  TestFirmware fw;
  // The handle buffer is freed before the step returns, so its type and size can be checked below
  // just because freed pools are recorded.
  fw.record_freed_pools = true;
  std::vector<PciFunction*> functions;
  // The pointers are kept while more functions are added, so the references returned have to stay
  // valid.
  for (const Device& d : devices) functions.push_back(&fw.add_pci_function(d.bus, 3, 1, d.class_word, d.command));

  stop_pci_bus_mastering();

  std::vector<EFI_HANDLE> want_disconnected;
  std::vector<EFI_HANDLE> want_written;
  for (size_t i = 0; i < functions.size(); ++i) {
    SCOPED_TRACE(devices[i].name);
    EXPECT_EQ(functions[i]->connected, !devices[i].disconnected);
    EXPECT_EQ(functions[i]->config_word(0x04), devices[i].command_after);
    if (devices[i].disconnected) want_disconnected.push_back(functions[i]->handle);
    // A write is expected just where the command changes, so a needless write to the bridge at
    // 0x0003 would fail the comparison below.
    if (devices[i].command_after != devices[i].command) want_written.push_back(functions[i]->handle);
  }
  // In buffer order; every disconnection before the first write.
  EXPECT_EQ(disconnected(fw), want_disconnected);
  EXPECT_EQ(written(fw), want_written);
  // Both kinds of call in one sequence show how the two passes follow each other, which the
  // separate lists cannot.
  const std::vector<FirmwareService> order =
      fw.calls_among({Service::disconnect_controller, Service::pci_io_config_write});
  ASSERT_EQ(order.size(), want_disconnected.size() + want_written.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i], i < want_disconnected.size() ? Service::disconnect_controller : Service::pci_io_config_write);
  }
  // Every access is one 16-bit word of the class or the command register.
  for (const PciConfigAccess& a : fw.pci_config_accesses) {
    EXPECT_EQ(a.width, EfiPciIoWidthUint16);
    EXPECT_EQ(a.count, 1u);
    EXPECT_TRUE(a.offset == 0x0a || a.offset == 0x04) << a.offset;
  }
  // The handle buffer: EfiLoaderData, 4 bytes a handle, freed.
  EXPECT_TRUE(fw.pool_allocations().empty());
  ASSERT_EQ(fw.freed_pools.size(), 1u);
  EXPECT_EQ(fw.freed_pools[0].type, EfiLoaderData);
  EXPECT_EQ(fw.freed_pools[0].bytes.size(), 4 * functions.size());
  EXPECT_EQ(fw.console_messages(), "");
}

// No PCI I/O handles: the size query's answer ends the step silently.
TEST_F(StopPciBusMastering, NoHandles) {
  struct Case {
    const char* name;
    bool inject_success;
  };
  const Case cases[] = {{"not found", false}, {"success", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    // The case without injection relies on the firmware's own answer for an empty set; here the
    // size query reports success instead, which must not lead to an allocation or a second lookup.
    if (c.inject_success) fw.fail_next_call(Service::locate_handle, EFI_SUCCESS);
    stop_pci_bus_mastering();
    EXPECT_EQ(fw.calls(Service::locate_handle), 1u);
    EXPECT_EQ(fw.calls(Service::allocate_pool), 0u);
    EXPECT_TRUE(fw.pool_allocations().empty());
    EXPECT_EQ(fw.console_messages(), "");
  }
}

// The lookup and the buffer: each failure ends the step with its message and
// nothing allocated; no device is touched.
TEST_F(StopPciBusMastering, LookupFailures) {
  struct Case {
    const char* name;
    Service service;
    uint32_t n;
    const char* message;
    uint32_t frees;
  };
  // n counts the calls of that service from 1. LocateHandle is called twice, first for the size
  // and then for the handles, so just the second failure comes with a buffer to free.
  const Case cases[] = {
      {"size query", Service::locate_handle, 1, locate_message, 0},
      {"allocation", Service::allocate_pool, 1, allocate_message, 0},
      {"handle read", Service::locate_handle, 2, locate_message, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    PciFunction& bridge = fw.add_pci_function(1, 0, 0, 0x0604, 0x0007);
    fw.fail_call(c.service, c.n, EFI_DEVICE_ERROR);
    stop_pci_bus_mastering();
    EXPECT_EQ(fw.console_messages(), c.message);
    EXPECT_TRUE(fw.pool_allocations().empty());
    EXPECT_EQ(fw.calls(Service::free_pool), c.frees);
    EXPECT_TRUE(bridge.connected);
    EXPECT_EQ(bridge.config_word(0x04), 0x0007);
    EXPECT_EQ(fw.calls(Service::handle_protocol), 0u);
  }
}

// Per-device failures skip that device in that pass, silently; a failed
// write is reported and the pass goes on.
TEST_F(StopPciBusMastering, PerDeviceFailures) {
  // Two bridges off bus 0. Calls in order: pass one HandleProtocol 1, 2,
  // GetLocation 1, 2, Pci.Read 1, 2 (class); pass two HandleProtocol 3, 4,
  // Pci.Read 3 (class) and 4 (command) of the first, 5 and 6 of the second,
  // Pci.Write 1, 2.
  struct Case {
    const char* name;
    Service service;
    uint32_t n;
    bool first_connected, second_connected;
    uint16_t first_command, second_command;
    const char* message;
    uint32_t disconnections;  // DisconnectController calls
  };
  // Both bridges start with bit 0x0004 set, 0x0007 and 0x0006, and end at 0x0003 and 0x0002 when
  // it is cleared. A failure in the first pass leaves that device connected, but the second pass
  // still clears its bit. A failure in the second pass comes after both disconnections and costs
  // just that device its change. The refused disconnection counts as a call, hence 2 there and 1
  // where the call was not reached.
  const Case cases[] = {
      {"first handle protocol", Service::handle_protocol, 1, true, false, 0x0003, 0x0002, "", 1},
      {"first location", Service::pci_io_get_location, 1, true, false, 0x0003, 0x0002, "", 1},
      {"first class read", Service::pci_io_config_read, 1, true, false, 0x0003, 0x0002, "", 1},
      {"second disconnection", Service::disconnect_controller, 2, false, true, 0x0003, 0x0002, "", 2},
      {"second pass handle protocol", Service::handle_protocol, 3, false, false, 0x0007, 0x0002, "", 2},
      {"second pass class read", Service::pci_io_config_read, 3, false, false, 0x0007, 0x0002, "", 2},
      {"command read", Service::pci_io_config_read, 4, false, false, 0x0007, 0x0002, "", 2},
      {"second command read", Service::pci_io_config_read, 6, false, false, 0x0003, 0x0006, "", 2},
      {"first write", Service::pci_io_config_write, 1, false, false, 0x0007, 0x0002, write_message, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestFirmware fw;
    PciFunction& first = fw.add_pci_function(1, 0, 0, 0x0604, 0x0007);
    PciFunction& second = fw.add_pci_function(2, 0, 0, 0x0604, 0x0006);
    fw.fail_call(c.service, c.n, EFI_DEVICE_ERROR);
    stop_pci_bus_mastering();
    EXPECT_EQ(first.connected, c.first_connected);
    EXPECT_EQ(second.connected, c.second_connected);
    EXPECT_EQ(first.config_word(0x04), c.first_command);
    EXPECT_EQ(second.config_word(0x04), c.second_command);
    EXPECT_EQ(fw.console_messages(), c.message);
    EXPECT_EQ(fw.calls(Service::disconnect_controller), c.disconnections);
    EXPECT_TRUE(fw.pool_allocations().empty());
    EXPECT_EQ(fw.calls(Service::free_pool), 1u);
  }
}

}  // namespace
