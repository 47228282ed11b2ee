// SPDX-License-Identifier: MIT
// Runs the benchmarks of one program and prints, after the usual table, the
// ratio of our time to each peer's, measured in the same run. Each benchmark
// is repeated and judged by its fastest repetition, which is the one least
// disturbed by whatever else the machine was doing.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace varnik::bench {

inline benchmark::internal::Benchmark* timed(benchmark::internal::Benchmark* b) {
    return b->Repetitions(7)
        ->ComputeStatistics(
            "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
        ->Unit(benchmark::kNanosecond);
}

// Shows only the fastest repetition of each benchmark and keeps its time.
class FastestReporter : public benchmark::ConsoleReporter {
public:
    FastestReporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& r : runs) {
            const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
            const bool fastest = r.run_type == Run::RT_Aggregate && r.aggregate_name == "min";
            if (!single && !fastest) continue;
            const std::string key =
                r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
            ns_[key] = r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
            shown.push_back(r);
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }
    // Nanoseconds per iteration, or a negative value when it did not run.
    double ns(const std::string& name) const {
        auto it = ns_.find(name);
        return it == ns_.end() ? -1.0 : it->second;
    }

private:
    std::map<std::string, double> ns_;
};

struct Comparison {
    std::string ours;
    std::string peer;
    double goal;  // the largest acceptable ratio; 0 when there is none
};

// Returns 1 for an unknown argument, else 0: a goal missed is reported, not fatal.
inline int run_and_compare(int argc, char** argv, const std::vector<Comparison>& comparisons,
                           FastestReporter& reporter) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (comparisons.empty()) return 0;
    std::printf("\n%-34s %-34s %8s  %s\n", "ours", "peer", "ratio", "goal");
    for (const auto& c : comparisons) {
        const double a = reporter.ns(c.ours), b = reporter.ns(c.peer);
        if (a < 0 || b < 0) continue;  // filtered out of this run
        const double ratio = a / b;
        char goal[64] = "-";
        if (c.goal > 0)
            std::snprintf(goal, sizeof goal, "<= %.2fx %s", c.goal, ratio <= c.goal ? "met" : "NOT MET");
        std::printf("%-34s %-34s %7.3fx  %s\n", c.ours.c_str(), c.peer.c_str(), ratio, goal);
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace varnik::bench
