// What the modules' demonstrations share: the run as a program (its log
// lines under "__main__") and the address of the IonQ job API they talk to.
#pragma once

#include "vcore.hpp"

namespace vcore {

// A module's demonstration run as the module run as a program would:
// `asyncio.run(<entry>())`, the entry found in the module's namespace, with
// the module's log lines under "__main__" while it runs.
VCORE_API void run_as_program(Logger &log, PyObject *module_dict, PyObject *entry);

// IONQ_BASE_URL, which points a demonstration at another address of the
// IonQ job API: None when unset or empty. Anything but an http or https URL
// with a host raises ValueError, one line naming the variable and what is
// wrong, so that the demonstration fails before any request.
VCORE_API nb::object demo_base_url();

} // namespace vcore
