// What the core exports to the modules (everything else stays hidden, as the
// binding library's own namespace is). A header of no Python: the kernels'
// headers include it.
#pragma once

#define VCORE_API __attribute__((visibility("default")))
