/*
** Ratios for benchmarks that share a busy machine: every benchmark runs
** several times with the repetitions of all of them interleaved in random
** order, so a burst of load from elsewhere falls on both sides of a pair,
** and the ratio is taken between the medians. Names lose their run settings
** (fixed iterations, wall-clock time, repetitions) so the pairs still meet
** in the ratio reporter.
*/
#ifndef LUMANET_BENCH_RATIO_MEDIAN_H
#define LUMANET_BENCH_RATIO_MEDIAN_H

#include <string>
#include <vector>

#include "bench/ratio_reporter.h"

class median_ratio_reporter : public ratio_reporter {
 public:
  using ratio_reporter::ratio_reporter;
  void ReportRuns(const std::vector<Run> &runs) override {
    std::vector<Run> medians;
    for (const Run &r : runs) {
      if (r.run_type != Run::RT_Aggregate || r.aggregate_name != "median") continue;
      Run m = r;
      m.run_name.iterations.clear(), m.run_name.time_type.clear(), m.run_name.repetitions.clear();
      m.aggregate_name.clear();
      m.run_type = Run::RT_Iteration;
      medians.push_back(m);
    }
    ratio_reporter::ReportRuns(medians);
  }
};

/* Runs the benchmarks with `reps` interleaved repetitions (unless the
** command line says otherwise) and reports median ratios with targets. */
inline int median_bench_main(int argc, char **argv, int reps, std::map<std::string, double> targets) {
  std::vector<char *> args(argv, argv + argc);
  std::string r = "--benchmark_repetitions=" + std::to_string(reps);
  std::string mix = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, {r.data(), mix.data()});
  int n = (int)args.size();
  benchmark::Initialize(&n, args.data());
  median_ratio_reporter rep(std::move(targets));
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  return 0;
}

#endif
