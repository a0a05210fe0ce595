// Standard input, output and error as a program may be started without them.
#pragma once

namespace shell {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. A program started with one of
// them closed would hand that number to the first file it opens, which then receives what was
// meant for standard input, output or error (the serve loop's wake-up descriptor read as standard
// input spins the loop). Call it before anything else opens a descriptor.
void OpenClosedStandardDescriptors();

}  // namespace shell
