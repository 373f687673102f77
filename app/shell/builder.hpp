// Assembles the desktop application on the shell and runs its event loop; never returns.
#pragma once

namespace vyr {

[[noreturn]] void run(int argc, char** argv);

}  // namespace vyr
