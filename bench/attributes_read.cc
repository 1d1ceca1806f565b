// The attribute reader on a list of files, as the search will run it: the
// variables of a replacement parsed once, then for every file a reader and
// each variable resolved, on THREADS threads (runOnLanes, as the checks of
// a large directory run). Prints how many values were found and missing.
// Usage: attributes_read LIST TEMPLATE THREADS
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/tolvasp/attributes/reader.h"
#include "app/tolvasp/attributes/variable.h"
#include "base/threads/lanes.h"

using namespace tolvasp::attributes;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LIST TEMPLATE THREADS\n", argv[0]);
    return 2;
  }
  std::vector<std::string> paths;
  std::ifstream list(argv[1]);
  for (std::string line; std::getline(list, line);) {
    paths.push_back(line);
  }
  std::vector<Found> found;
  tolvasp::Status s = findVariables(argv[2], &found);
  if (!s.ok() || found.empty()) {
    std::fprintf(stderr, "%s\n", s.ok() ? "no variable" : s.message().c_str());
    return 2;
  }
  const unsigned sources = sourcesOf(found);
  initAttributeReading();
  std::atomic<long> values{0}, missing{0};
  std::vector<std::string> names(paths.size());
  tolvasp::runOnLanes(static_cast<size_t>(std::stoi(argv[3])), paths.size(),
                      [&](size_t, size_t i) {
                        FileReader reader(paths[i], sources);
                        for (const Found& f : found) {
                          Resolution r = resolve(f.var, reader);
                          if (r.found) {
                            names[i] += r.text;
                            ++values;
                          } else {
                            ++missing;
                          }
                        }
                      });
  std::printf("%ld values, %ld missing\n", values.load(), missing.load());
  return missing.load() == 0 ? 0 : 1;
}
