// Everything a binding module needs from the shared glue.
#pragma once

#include "args.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "exit_gate.hpp"
#include "fields.hpp"

namespace glue {

// Call first in every NB_MODULE body.
inline void init_module() {
    init_globals();
    init_exit_gate();
    register_numeric_error_translator();
}

}  // namespace glue
