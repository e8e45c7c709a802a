#pragma once
// The plug-in hub for the effects and the exports.
#if __has_include("plugin/plugin_hub.h")
#include "plugin/plugin_hub.h"
#else
#include "plugin/hub_interface_standin.h"
#endif
