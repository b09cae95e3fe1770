// Boost.JSON's compiled part, built once here for the whole library (the
// library is used header-only: Debian's Boost has no separate build of it).
#include <boost/json/src.hpp>
