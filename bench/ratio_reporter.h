/*
** A Google Benchmark reporter that prints speed ratios, never bare times.
** Benchmarks come in pairs named "<group>/ours" and "<group>/ref"; each group
** prints ref time / ours time (above 1: ours is faster) and its target.
*/
#ifndef LUMANET_BENCH_RATIO_REPORTER_H
#define LUMANET_BENCH_RATIO_REPORTER_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class ratio_reporter : public benchmark::BenchmarkReporter {
 public:
  explicit ratio_reporter(std::map<std::string, double> targets) : targets_(std::move(targets)) {}
  bool ReportContext(const Context &) override { return true; }
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs) {
      if (r.error_occurred || r.iterations == 0) continue;
      std::string name = r.benchmark_name();
      size_t slash = name.rfind('/');
      if (slash == std::string::npos) continue;
      times_[name.substr(0, slash)][name.substr(slash + 1)] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    for (auto &[group, t] : times_) {
      if (!t.count("ours") || !t.count("ref") || t["ours"] <= 0) continue;
      double ratio = t["ref"] / t["ours"];
      auto it = targets_.find(group);
      if (it != targets_.end())
        printf("%-40s %6.2fx  (target >= %.2fx: %s)\n", group.c_str(), ratio, it->second,
               ratio >= it->second ? "met" : "NOT met");
      else
        printf("%-40s %6.2fx\n", group.c_str(), ratio);
    }
  }

 private:
  std::map<std::string, double> targets_;
  std::map<std::string, std::map<std::string, double>> times_;
};

/* main() for a benchmark program with per-group targets. */
#define LUMANET_BENCH_MAIN(...)                                   \
  int main(int argc, char **argv) {                               \
    benchmark::Initialize(&argc, argv);                           \
    ratio_reporter rep(std::map<std::string, double>{__VA_ARGS__}); \
    benchmark::RunSpecifiedBenchmarks(&rep);                      \
    benchmark::Shutdown();                                        \
    return 0;                                                     \
  }

#endif
