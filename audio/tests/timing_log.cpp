// The timing logs of the plugin's probe elements, read back by the tests.
#include "timing_log.h"

#include "gst_test_env.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>

std::vector<TimingLine> ReadTimingLog(const std::string& path) {
    std::vector<TimingLine> lines;
    std::istringstream in(ReadFile(path));
    std::string text;
    while (std::getline(in, text)) {
        TimingLine l;
        char end = 0;
        const int fields =
            sscanf(text.c_str(), "%" SCNd64 "\t%" SCNd64 "\t%" SCNu64 "\t%" SCNu64 "%c", &l.first,
                   &l.second, &l.running_ms, &l.time_ms, &end);
        EXPECT_EQ(fields, 4) << "malformed line '" << text << "' in " << path;
        lines.push_back(l);
    }
    return lines;
}
