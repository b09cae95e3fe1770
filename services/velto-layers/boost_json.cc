// Boost.JSON's compiled part, built once for the layer service (Debian ships
// the library as headers only).
#include <boost/json/src.hpp>
