// The public header compiled as C++: declarations and constants are what the
// manual documents, and the function links and answers through them.
#include "ravonel.h"

#include <cstdio>
#include <type_traits>

using route_pass_fn = int32_t (*)(const double*, uint64_t, const double*, uint64_t,
                                  const double*, const double*, uint64_t, const double*,
                                  uint64_t, double, double, const double*, uint64_t,
                                  const double*, uint64_t, const double*, uint64_t, uint64_t,
                                  double, int32_t, int32_t, double*, double*, double*,
                                  int32_t*);

static_assert(std::is_same_v<decltype(&rvl_route_pass_bound_v1), route_pass_fn>,
              "rvl_route_pass_bound_v1 has the documented signature");
static_assert(RVL_OK == 0 && RVL_E_NULL_POINTER == -1 && RVL_E_POINT_COUNT == -2 &&
                  RVL_E_REGIME_COUNT == -3 && RVL_E_REGIME_LEVELS_ABSENT == -4 &&
                  RVL_E_LIMIT_LEVELS_ABSENT == -5 && RVL_E_LIMIT_OUTFLOWS_ABSENT == -6 &&
                  RVL_E_REGIME_IN_SOLVE == -7 && RVL_E_REGIME_AFTER_STEP == -8,
              "status codes keep their documented values");

int main() {
    const route_pass_fn fn = &rvl_route_pass_bound_v1;
    const int32_t status = fn(nullptr, 2, nullptr, 2, nullptr, nullptr, 1, nullptr, 0, 0.0, 0.0,
                              nullptr, 0, nullptr, 0, nullptr, 2, 0, 0.0, 1, 0, nullptr, nullptr,
                              nullptr, nullptr);
    if (status != RVL_E_NULL_POINTER) {
        std::fprintf(stderr, "null arguments gave status %d\n", static_cast<int>(status));
        return 1;
    }
    std::printf("test_ravonel_cxx: all checks passed\n");
    return 0;
}
