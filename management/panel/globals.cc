#include "management/panel/globals.h"

namespace panel {

velto::VeltoConfig config;
std::string dbPath;
std::string staticPath;

}  // namespace panel
