// Running a program without a shell, for the image builder and its tests.
#pragma once
#include <string>
#include <vector>

namespace mkbootimage {

// Runs args[0] (searched in PATH) with the argument vector args; each
// descriptor that is not -1 becomes the program's stdin, stdout or stderr.
// Returns its exit status, or -1 with the reason in error when it could not
// run or did not exit by itself.
int run_program(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd,
                std::string& error);

}  // namespace mkbootimage
