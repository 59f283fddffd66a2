/* Test program for ravonel as an outside C caller sees it: the public header
 * and the shared library, nothing else. Exits 0 when every check passes. */
#include "ravonel.h"

#include <stdint.h>
#include <stdio.h>

static int failures = 0;

#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__,  \
                    #cond);                                                    \
            ++failures;                                                        \
        }                                                                      \
    } while (0)

static double abs_diff(double a, double b) { return a > b ? a - b : b - a; }

/* Output arrays with two guard entries past the points the pass may write. */
#define MAX_POINTS 256
#define GUARD 2
#define SENTINEL 12345.5
#define SENTINEL_REGIME (-99)

typedef struct {
    double outflow[MAX_POINTS + GUARD];
    double storage[MAX_POINTS + GUARD];
    double level[MAX_POINTS + GUARD];
    int32_t regime[MAX_POINTS + GUARD];
} outputs;

static void fill_sentinel(outputs *o) {
    int k;
    for (k = 0; k < MAX_POINTS + GUARD; ++k) {
        o->outflow[k] = SENTINEL;
        o->storage[k] = SENTINEL;
        o->level[k] = SENTINEL;
        o->regime[k] = SENTINEL_REGIME;
    }
}

/* True when entries from..to-1 of every output still hold the sentinel. */
static int untouched(const outputs *o, int from, int to) {
    int k;
    for (k = from; k < to; ++k) {
        if (o->outflow[k] != SENTINEL || o->storage[k] != SENTINEL ||
            o->level[k] != SENTINEL || o->regime[k] != SENTINEL_REGIME) {
            return 0;
        }
    }
    return 1;
}

/* Every argument of the pass, so each case changes only what it tests. */
typedef struct {
    const double *inflow;
    uint64_t n_steps;
    const double *curve_level;
    uint64_t n_curve;
    const double *curve_storage;
    const double *outflow_table;
    uint64_t n_regimes;
    const double *regime_levels;
    uint64_t n_regime_levels;
    double start_storage;
    double start_level;
    const double *limit_levels;
    uint64_t n_limit_levels;
    const double *limit_outflows;
    uint64_t n_limit_outflows;
    const double *dt;
    uint64_t n_dt;
    uint64_t rise_steps;
    double max_outflow;
    int32_t uncapped_after_rise;
    int32_t cap_table_points;
    double *out_outflow;
    double *out_storage;
    double *out_level;
    int32_t *out_regime;
} pass_args;

static int32_t run(const pass_args *a) {
    return rvl_route_pass_bound_v1(
        a->inflow, a->n_steps, a->curve_level, a->n_curve, a->curve_storage,
        a->outflow_table, a->n_regimes, a->regime_levels, a->n_regime_levels,
        a->start_storage, a->start_level, a->limit_levels, a->n_limit_levels,
        a->limit_outflows, a->n_limit_outflows, a->dt, a->n_dt, a->rise_steps,
        a->max_outflow, a->uncapped_after_rise, a->cap_table_points,
        a->out_outflow, a->out_storage, a->out_level, a->out_regime);
}

/* The worked reservoir: 5 curve points, one regime, 6 points of 300. */
static const double worked_storage[] = {0.0, 1e6, 2e6, 3e6, 4e6};
static const double worked_level[] = {100.0, 101.0, 102.0, 103.0, 104.0};
static const double worked_table[] = {0.0, 500.0, 1000.0, 1500.0, 2000.0};
static const double worked_inflow[] = {300, 300, 300, 300, 300, 300};
static const double worked_dt[] = {3600, 3600, 3600, 3600, 3600, 3600};
static const double band_levels[] = {101.0};
static const double band_outflows[] = {400.0, 800.0};
static const double two_thresholds[] = {101.0, 102.0};

static pass_args worked_args(outputs *o) {
    pass_args a;
    a.inflow = worked_inflow;
    a.n_steps = 6;
    a.curve_level = worked_level;
    a.n_curve = 5;
    a.curve_storage = worked_storage;
    a.outflow_table = worked_table;
    a.n_regimes = 1;
    a.regime_levels = NULL;
    a.n_regime_levels = 0;
    a.start_storage = 1e6;
    a.start_level = 101.0;
    a.limit_levels = NULL;
    a.n_limit_levels = 0;
    a.limit_outflows = NULL;
    a.n_limit_outflows = 0;
    a.dt = worked_dt;
    a.n_dt = 6;
    a.rise_steps = 0;
    a.max_outflow = 1e300;
    a.uncapped_after_rise = 1;
    a.cap_table_points = 0;
    a.out_outflow = o->outflow;
    a.out_storage = o->storage;
    a.out_level = o->level;
    a.out_regime = o->regime;
    return a;
}

static void test_worked_case(void) {
    outputs o;
    pass_args a;
    int t;
    /* Step 1 settles where O = 0.0005 * (1e6 + (300 - O / 2) * 3600),
     * i.e. O = 1040 / 1.9; then the storage bound holds 300 at 1e6. */
    const double o1 = 1040.0 / 1.9;
    const double s1 = 1e6 + (300.0 - o1 * 0.5) * 3600.0;
    fill_sentinel(&o);
    a = worked_args(&o);
    CHECK(run(&a) == RVL_OK);
    CHECK(o.outflow[0] == 0.0 && o.storage[0] == 1e6 && o.level[0] == 101.0);
    CHECK(abs_diff(o.outflow[1], o1) < 0.001);
    CHECK(abs_diff(o.storage[1], s1) < 4.0);
    CHECK(abs_diff(o.level[1], 101.0 + (s1 - 1e6) / 1e6) < 4e-6);
    for (t = 2; t < 6; ++t) {
        CHECK(o.outflow[t] == 300.0);
        CHECK(o.storage[t] == 1e6);
        CHECK(o.level[t] == 101.0);
    }
    for (t = 0; t < 6; ++t) {
        CHECK(o.regime[t] == 0);
    }
    CHECK(untouched(&o, 6, MAX_POINTS + GUARD));
}

/* Each case breaks the worked arguments in one way. */
typedef struct {
    const char *name;
    void (*mutate)(pass_args *);
    int32_t expected;
} status_case;

static void null_inflow(pass_args *a) { a->inflow = NULL; }
static void null_curve_level(pass_args *a) { a->curve_level = NULL; }
static void null_curve_storage(pass_args *a) { a->curve_storage = NULL; }
static void null_table(pass_args *a) { a->outflow_table = NULL; }
static void null_dt(pass_args *a) { a->dt = NULL; }
static void null_out_outflow(pass_args *a) { a->out_outflow = NULL; }
static void null_out_storage(pass_args *a) { a->out_storage = NULL; }
static void null_out_level(pass_args *a) { a->out_level = NULL; }
static void null_out_regime(pass_args *a) { a->out_regime = NULL; }
static void one_step(pass_args *a) { a->n_steps = 1; a->n_dt = 1; }
static void one_curve_point(pass_args *a) { a->n_curve = 1; }
static void short_dt(pass_args *a) { a->n_dt = 5; }
static void huge_steps(pass_args *a) { a->n_steps = UINT64_MAX; a->n_dt = UINT64_MAX; }
static void no_regime(pass_args *a) { a->n_regimes = 0; }
static void regime_count_mismatch(pass_args *a) { a->n_regimes = 2; }
static void wrapped_regime_levels(pass_args *a) { a->n_regime_levels = UINT64_MAX; }
static void huge_table(pass_args *a) {
    a->n_regimes = UINT64_MAX / 4;
    a->n_regime_levels = UINT64_MAX / 4 - 1;
}
static void null_thresholds(pass_args *a) { a->n_regimes = 2; a->n_regime_levels = 1; }
static void null_band_levels(pass_args *a) { a->n_limit_levels = 1; }
static void huge_band_levels(pass_args *a) {
    a->limit_levels = band_levels;
    a->n_limit_levels = UINT64_MAX;
}
static void null_band_outflows(pass_args *a) { a->n_limit_outflows = 2; }
static void null_pointer_first(pass_args *a) { a->dt = NULL; a->n_steps = 0; a->n_regimes = 0; }
static void counts_before_regimes(pass_args *a) { a->n_curve = 0; a->n_regimes = 0; }
static void regimes_before_thresholds(pass_args *a) { a->n_regimes = 3; a->n_regime_levels = 1; }
static void thresholds_before_bands(pass_args *a) {
    a->n_regimes = 2;
    a->n_regime_levels = 1;
    a->n_limit_levels = 1;
    a->n_limit_outflows = 1;
}

static const status_case status_cases[] = {
    {"null inflow", null_inflow, RVL_E_NULL_POINTER},
    {"null curve_level", null_curve_level, RVL_E_NULL_POINTER},
    {"null curve_storage", null_curve_storage, RVL_E_NULL_POINTER},
    {"null outflow_table", null_table, RVL_E_NULL_POINTER},
    {"null dt", null_dt, RVL_E_NULL_POINTER},
    {"null out_outflow", null_out_outflow, RVL_E_NULL_POINTER},
    {"null out_storage", null_out_storage, RVL_E_NULL_POINTER},
    {"null out_level", null_out_level, RVL_E_NULL_POINTER},
    {"null out_regime", null_out_regime, RVL_E_NULL_POINTER},
    {"one time point", one_step, RVL_E_POINT_COUNT},
    {"one curve point", one_curve_point, RVL_E_POINT_COUNT},
    {"n_dt short", short_dt, RVL_E_POINT_COUNT},
    {"impossible n_steps", huge_steps, RVL_E_POINT_COUNT},
    {"no regime", no_regime, RVL_E_REGIME_COUNT},
    {"regime count mismatch", regime_count_mismatch, RVL_E_REGIME_COUNT},
    {"n_regime_levels + 1 wraps", wrapped_regime_levels, RVL_E_REGIME_COUNT},
    {"impossible table", huge_table, RVL_E_REGIME_COUNT},
    {"thresholds absent", null_thresholds, RVL_E_REGIME_LEVELS_ABSENT},
    {"band levels absent", null_band_levels, RVL_E_LIMIT_LEVELS_ABSENT},
    {"impossible band levels", huge_band_levels, RVL_E_LIMIT_LEVELS_ABSENT},
    {"band outflows absent", null_band_outflows, RVL_E_LIMIT_OUTFLOWS_ABSENT},
    {"null pointer checked first", null_pointer_first, RVL_E_NULL_POINTER},
    {"point counts before regimes", counts_before_regimes, RVL_E_POINT_COUNT},
    {"regimes before thresholds", regimes_before_thresholds, RVL_E_REGIME_COUNT},
    {"thresholds before bands", thresholds_before_bands, RVL_E_REGIME_LEVELS_ABSENT},
};

static void test_status_codes(void) {
    size_t k;
    for (k = 0; k < sizeof status_cases / sizeof status_cases[0]; ++k) {
        outputs o;
        pass_args a;
        int32_t status;
        fill_sentinel(&o);
        a = worked_args(&o);
        status_cases[k].mutate(&a);
        status = run(&a);
        if (status != status_cases[k].expected) {
            fprintf(stderr, "%s: status %d, expected %d\n", status_cases[k].name,
                    (int)status, (int)status_cases[k].expected);
            ++failures;
        }
        if (!untouched(&o, 0, MAX_POINTS + GUARD)) {
            fprintf(stderr, "%s: outputs written on failure\n", status_cases[k].name);
            ++failures;
        }
    }
}

/* A long pass through every rule at once: three regimes, band limits, table
 * caps, rise steps and steps with dt <= 0. */
static void test_all_rules(void) {
    static const double table[] = {0, 500, 1000, 1500, 2000,
                                   0, 800, 1600, 2400, 3200,
                                   0, 1200, 2400, 3600, 4800};
    enum { n = 200 };
    double inflow[n];
    double dt[n];
    outputs o;
    pass_args a;
    int t;
    for (t = 0; t < n; ++t) {
        inflow[t] = t < n / 4 ? 200.0 + 60.0 * t : (t < n / 2 ? 3200.0 - 40.0 * (t - n / 4) : 100.0);
        dt[t] = (t % 37 == 5) ? 0.0 : ((t % 53 == 7) ? -600.0 : 3600.0);
    }
    for (t = 0; t < 4; ++t) {
        fill_sentinel(&o);
        a = worked_args(&o);
        a.inflow = inflow;
        a.dt = dt;
        a.n_steps = n;
        a.n_dt = n;
        a.outflow_table = table;
        a.n_regimes = 3;
        a.regime_levels = two_thresholds;
        a.n_regime_levels = 2;
        a.limit_levels = band_levels;
        a.n_limit_levels = 1;
        a.limit_outflows = band_outflows;
        a.n_limit_outflows = (t & 1) ? 2 : 0;
        a.rise_steps = 10;
        a.max_outflow = 1800.0;
        a.uncapped_after_rise = 0;
        a.cap_table_points = (t & 2) ? 1 : 0;
        CHECK(run(&a) == RVL_OK);
        CHECK(untouched(&o, n, MAX_POINTS + GUARD));
        {
            int k;
            int rose = 0;
            for (k = 1; k < n; ++k) {
                CHECK(o.outflow[k] >= 0.0);
                CHECK(o.storage[k] >= a.start_storage);
                CHECK(o.regime[k] >= o.regime[k - 1] && o.regime[k] <= 2);
                if (k <= 10) {
                    CHECK(o.outflow[k] <= inflow[k]);
                }
                rose |= o.regime[k] > 0;
            }
            CHECK(rose);
        }
    }
}

int main(void) {
    test_worked_case();
    test_status_codes();
    test_all_rules();
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("test_ravonel: all checks passed\n");
    return 0;
}
