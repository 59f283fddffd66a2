// What every unit of the _corvane plug-in module shares. Each folder has a
// header of its own (plugin/, support/, operations/, workbooks/), one section
// per unit. Functions take and return Python objects (the workbook builders
// return workbook values, core/workbook/) and report failures by throwing
// nb::python_error (see glue/errors.hpp).
#pragma once

#include <glue/glue.hpp>

#include <numerics/detanor.hpp>  // the Brune defaults
#include <tabrix/layout.hpp>  // the input template's layout: the default project name
#include <workbook/workbook.hpp>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>
#include <utility>

namespace corvane {
namespace nb = nanobind;

inline constexpr const char* kModuleVersion = "1.1.0";
inline constexpr Py_ssize_t kMaxImportBytes = 20971520;  // 20 MiB, inclusive
inline constexpr const char* kUnnamedProject = "未命名项目";

struct ModuleObject;  // the plug-in object (plugin/plugin.hpp)
using glue::lookup;

}  // namespace corvane
