/*
 * Logs the exception being handled and returns true only for an allocation failure.
 */
#include "plugin/plugin_boundary.h"

#include <exception>
#include <new>

namespace Ondrel::KIV3 {

bool LogBoundaryException(const char* entry) noexcept {
  try {
    // Must run inside a catch handler: with no current exception this terminates the process.
    throw;
  } catch (const std::bad_alloc&) {
    PluginLog(Error, "%s failed: out of memory", entry);
    return true;
  } catch (const std::exception& e) {
    PluginLog(Error, "%s failed: %s", entry, e.what());
  } catch (...) {
    PluginLog(Error, "%s failed: unexpected exception", entry);
  }
  return false;
}

}  // namespace Ondrel::KIV3
