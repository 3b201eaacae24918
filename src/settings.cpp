/*
 * Supplies a settings record built only from the defaults in the header.
 */
#include "settings.h"

namespace vantle {

Settings load_settings() { return settings_default(); }

}  // namespace vantle
