// What happens to an exception that nobody catches.
//
// libstdc++'s default handler prints the exception's type to stderr before it aborts. A GUI program has no
// stderr to print on, and the handler links in the C++ demangler and the C library's formatted output to do it:
// about a quarter of the executable. This one ends the program the same way, by abort, without them.

#include <cstdlib>

namespace __gnu_cxx {

void __verbose_terminate_handler() { std::abort(); }

}  // namespace __gnu_cxx
