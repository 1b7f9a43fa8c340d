// What happens to an exception that nobody catches (memory exhausted, an error in Quiven's own code).
//
// libstdc++'s default handler prints the exception's type to stderr and aborts. A GUI program has no stderr to
// print on, and the handler links in the C++ demangler and the C library's formatted output to do it: about a
// quarter of the executable. abort itself would end the program with 3, the code that says the main window
// could not be created, and the C runtime may first show a box of its own and wait for the user. This one ends
// the program at once with a code of its own. The stack is not unwound and no exit handler runs, so nothing that
// would have come after the failure happens: no file is touched once Quiven has failed.

#include <cstdlib>

#include "app/ExitCodes.h"

namespace __gnu_cxx {

void __verbose_terminate_handler() { std::_Exit(quiven::ExitCodes::InternalFailure); }

}  // namespace __gnu_cxx
