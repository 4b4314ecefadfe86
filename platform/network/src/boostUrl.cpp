// Debian's Boost 1.81 ships Boost.URL without a compiled library: its sources are built here, once.
#include <boost/url/src.hpp>
