// The compiled part of Boost.JSON, built once into velto_layers_core: every
// file of velto-layers that reads JSON includes Boost.JSON's headers only.
#include <boost/json/src.hpp>
