// The compiled part of Boost.JSON, built once for every Velto library that
// reads JSON with it (Debian's Boost has no separate build of it): they all
// link velto_boost_json and include Boost.JSON's headers only.
#include <boost/json/src.hpp>
