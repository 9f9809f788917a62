// Boost.URL built into the program from its single-file source (no packaged library for Windows).
#include <boost/url/src.hpp>
