// What GET /metrics shows: a station run's results and a Scanner page's
// operations counted and timed by port, cradle, model, step and result, in
// the text exposition format (label values escaped); the ports working as
// the run's events come and go, each scanner counted once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/metrics.hpp"

using nlohmann::json;
using scanlink::ui::Metrics;

namespace {

// One line as a run writes it: the event wrapped together with its port, on a single line because
// dump() without an indent adds no line breaks. The port also serves as the name.
std::string event(const std::string& port, const json& e) {
    return json{{"event", e}, {"port", port}, {"name", port}}.dump();
}

// The line of `text` that begins with `start`, or "" when none does.
std::string lineOf(const std::string& text, const std::string& start) {
    // Goes through the text line by line, so that a name is found only where a line begins with
    // it: "scanlink_units_total{" finds the series and not the HELP or TYPE line that mentions the
    // same family.
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        // The last line may lack its line end; then the rest of the text is the line, and the loop
        // stops after it.
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind(start, 0) == 0) return line;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return {};
}

TEST(UiMetrics, ARunsResultsAndTheScannerPagesOperationsInTheTextFormat) {
    // The function gives the label for a port. COM3's holds a backslash and a line end, to show
    // both escaped in the output. The other ports would get "?", which appears nowhere in the
    // expected text: the results of a run bring their own label or stable name.
    Metrics metrics("1.2.3", [](const std::string& port) { return port == "COM3" ? "bench \\ 1\nleft" : "?"; });
    // A scanner that passed (its label with quotes), and one the run cut
    // before its write ended, known by its stable name.
    metrics.takeRunLine(json{{"port", "/dev/ttyUSB0"},
                             {"ok", true},
                             {"model", "Q580"},
                             {"seconds", 41.5},
                             {"name", "Cradle \"3\""},
                             {"label", "Cradle \"3\""},
                             {"steps",
                              {{{"step", "link"}, {"result", "ok"}, {"tries", 1}, {"seconds", 0.4}},
                               {{"step", "write Q580.EXE"}, {"result", "ok"}, {"tries", 2}, {"seconds", 41.0}}}}}
                            .dump());
    // Without a model the label stays empty, and without a label the stable name stands in for it.
    // Having no seconds, this scanner and its step are counted but get no duration series. Its
    // result is "cut" because of cut_at, although ok is false and an error is given.
    metrics.takeRunLine(json{{"port", "/dev/ttyUSB1"},
                             {"ok", false},
                             {"error", "interrupted"},
                             {"cut_at", "write Q580.EXE"},
                             {"port_identity", {{"stable_name", "pci-0000:00:14.0-usb-0:1.4:1.0"}}},
                             {"steps", {{{"step", "write Q580.EXE"}, {"result", "cut"}}}}}
                            .dump());
    // The run's summary adds no series: the units counted stay the two results above, though the
    // summary also has an ok and a number of scanners.
    metrics.takeRunLine(json{{"summary", true}, {"ok", false}, {"scanners", 2}}.dump());
    // A write of the Scanner page that took 300 s (the last bucket holds
    // it), and a delete that gave no report.
    metrics.takeOperation("write", "COM3",
                          {{"command", "write"}, {"ok", true}, {"model", "K410"}, {"device_file", "K410.EXE"},
                           {"seconds", 300}});
    // With no report there is nothing to read a model, a file or a time from: the step is the bare
    // command, the result is "failed", the model is empty, and no duration is recorded.
    metrics.takeOperation("delete", "COM3", nullptr);

    // A raw string, so each backslash below is a character of the output itself. The whole text is
    // compared, hence the order of families and series and the last line end count too. Series
    // stand in the order of their labels, not of arrival: COM3's delete, with an empty model,
    // comes before its write for K410, which was taken first. A write's step is named by command
    // and file, and operations of the Scanner page appear among the steps, never among the units.
    const std::string expected = R"(# HELP scanlink_build_info The version of scanlink serving these metrics (always 1).
# TYPE scanlink_build_info gauge
scanlink_build_info{version="1.2.3"} 1
# HELP scanlink_ports_working The ports of the station's run in a step now.
# TYPE scanlink_ports_working gauge
scanlink_ports_working 0
# HELP scanlink_units_total Scanners whose job in a station run ended, by port, cradle, model and result (ok, failed, cut, lost).
# TYPE scanlink_units_total counter
scanlink_units_total{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",result="ok"} 1
scanlink_units_total{port="/dev/ttyUSB1",label="pci-0000:00:14.0-usb-0:1.4:1.0",model="",result="cut"} 1
# HELP scanlink_steps_total Steps of the station's runs and operations of the Scanner page that ended, by port, cradle, model, step and result.
# TYPE scanlink_steps_total counter
scanlink_steps_total{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="link",result="ok"} 1
scanlink_steps_total{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="write Q580.EXE",result="ok"} 1
scanlink_steps_total{port="/dev/ttyUSB1",label="pci-0000:00:14.0-usb-0:1.4:1.0",model="",step="write Q580.EXE",result="cut"} 1
scanlink_steps_total{port="COM3",label="bench \\ 1\nleft",model="",step="delete",result="failed"} 1
scanlink_steps_total{port="COM3",label="bench \\ 1\nleft",model="K410",step="write K410.EXE",result="ok"} 1
# HELP scanlink_unit_duration_seconds How long a scanner's job in a station run took, with the labels of scanlink_units_total.
# TYPE scanlink_unit_duration_seconds histogram
scanlink_unit_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",result="ok",le="0.5"} 0
scanlink_unit_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",result="ok",le="1"} 0
scanlink_unit_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",result="ok",le="2"} 0
scanlink_unit_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",result="ok",le="5"} 0
scanlink_unit_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",result="ok",le="10"} 0
scanlink_unit_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",result="ok",le="20"} 0
scanlink_unit_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",result="ok",le="30"} 0
scanlink_unit_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",result="ok",le="60"} 1
scanlink_unit_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",result="ok",le="120"} 1
scanlink_unit_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",result="ok",le="180"} 1
scanlink_unit_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",result="ok",le="300"} 1
scanlink_unit_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",result="ok",le="+Inf"} 1
scanlink_unit_duration_seconds_sum{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",result="ok"} 41.5
scanlink_unit_duration_seconds_count{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",result="ok"} 1
# HELP scanlink_step_duration_seconds How long a step or a Scanner page operation took, with the labels of scanlink_steps_total.
# TYPE scanlink_step_duration_seconds histogram
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="link",result="ok",le="0.5"} 1
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="link",result="ok",le="1"} 1
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="link",result="ok",le="2"} 1
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="link",result="ok",le="5"} 1
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="link",result="ok",le="10"} 1
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="link",result="ok",le="20"} 1
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="link",result="ok",le="30"} 1
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="link",result="ok",le="60"} 1
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="link",result="ok",le="120"} 1
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="link",result="ok",le="180"} 1
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="link",result="ok",le="300"} 1
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="link",result="ok",le="+Inf"} 1
scanlink_step_duration_seconds_sum{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="link",result="ok"} 0.4
scanlink_step_duration_seconds_count{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="link",result="ok"} 1
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="write Q580.EXE",result="ok",le="0.5"} 0
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="write Q580.EXE",result="ok",le="1"} 0
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="write Q580.EXE",result="ok",le="2"} 0
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="write Q580.EXE",result="ok",le="5"} 0
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="write Q580.EXE",result="ok",le="10"} 0
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="write Q580.EXE",result="ok",le="20"} 0
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="write Q580.EXE",result="ok",le="30"} 0
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="write Q580.EXE",result="ok",le="60"} 1
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="write Q580.EXE",result="ok",le="120"} 1
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="write Q580.EXE",result="ok",le="180"} 1
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="write Q580.EXE",result="ok",le="300"} 1
scanlink_step_duration_seconds_bucket{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="write Q580.EXE",result="ok",le="+Inf"} 1
scanlink_step_duration_seconds_sum{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="write Q580.EXE",result="ok"} 41
scanlink_step_duration_seconds_count{port="/dev/ttyUSB0",label="Cradle \"3\"",model="Q580",step="write Q580.EXE",result="ok"} 1
scanlink_step_duration_seconds_bucket{port="COM3",label="bench \\ 1\nleft",model="K410",step="write K410.EXE",result="ok",le="0.5"} 0
scanlink_step_duration_seconds_bucket{port="COM3",label="bench \\ 1\nleft",model="K410",step="write K410.EXE",result="ok",le="1"} 0
scanlink_step_duration_seconds_bucket{port="COM3",label="bench \\ 1\nleft",model="K410",step="write K410.EXE",result="ok",le="2"} 0
scanlink_step_duration_seconds_bucket{port="COM3",label="bench \\ 1\nleft",model="K410",step="write K410.EXE",result="ok",le="5"} 0
scanlink_step_duration_seconds_bucket{port="COM3",label="bench \\ 1\nleft",model="K410",step="write K410.EXE",result="ok",le="10"} 0
scanlink_step_duration_seconds_bucket{port="COM3",label="bench \\ 1\nleft",model="K410",step="write K410.EXE",result="ok",le="20"} 0
scanlink_step_duration_seconds_bucket{port="COM3",label="bench \\ 1\nleft",model="K410",step="write K410.EXE",result="ok",le="30"} 0
scanlink_step_duration_seconds_bucket{port="COM3",label="bench \\ 1\nleft",model="K410",step="write K410.EXE",result="ok",le="60"} 0
scanlink_step_duration_seconds_bucket{port="COM3",label="bench \\ 1\nleft",model="K410",step="write K410.EXE",result="ok",le="120"} 0
scanlink_step_duration_seconds_bucket{port="COM3",label="bench \\ 1\nleft",model="K410",step="write K410.EXE",result="ok",le="180"} 0
scanlink_step_duration_seconds_bucket{port="COM3",label="bench \\ 1\nleft",model="K410",step="write K410.EXE",result="ok",le="300"} 1
scanlink_step_duration_seconds_bucket{port="COM3",label="bench \\ 1\nleft",model="K410",step="write K410.EXE",result="ok",le="+Inf"} 1
scanlink_step_duration_seconds_sum{port="COM3",label="bench \\ 1\nleft",model="K410",step="write K410.EXE",result="ok"} 300
scanlink_step_duration_seconds_count{port="COM3",label="bench \\ 1\nleft",model="K410",step="write K410.EXE",result="ok"} 1
)";
    // Buckets add up from below: 41.5 s is in none up to le="30" and in each from le="60" on, +Inf
    // included. A bound belongs to its own bucket, so 300 s counts in le="300". The write that
    // needed two tries is still one step, with a count of 1. Whole numbers print without a
    // fraction: 41.0 becomes 41.
    EXPECT_EQ(metrics.render(), expected);
}

// Nothing counted yet: every family with its HELP and TYPE, no series but
// the version and the gauge.
TEST(UiMetrics, BeforeAnyRunEachFamilyIsThereWithoutSeries) {
    // No function for the labels is given here; a null one is accepted, and render() works before
    // any line was taken.
    const std::string text = Metrics("0.9", nullptr).render();
    EXPECT_EQ(lineOf(text, "scanlink_build_info"), "scanlink_build_info{version=\"0.9\"} 1");
    EXPECT_EQ(lineOf(text, "scanlink_ports_working"), "scanlink_ports_working 0");
    // Each entry holds a family's name and its type, as they stand in the TYPE line. The whole
    // entry is looked for after "# TYPE ", and the part before the blank, with a brace added, as
    // the start of a series.
    for (const char* family : {"scanlink_units_total counter", "scanlink_steps_total counter",
                               "scanlink_unit_duration_seconds histogram", "scanlink_step_duration_seconds histogram"}) {
        EXPECT_NE(lineOf(text, std::string("# TYPE ") + family), "") << family;
        EXPECT_EQ(lineOf(text, std::string(family).substr(0, std::string(family).find(' ')) + "{"), "") << family;
    }
}

// One Metrics object takes all the lines in turn, so each expected number depends on the lines
// before it; an entry put in between or moved changes those that follow.
TEST(UiMetrics, PortsWorkFromAStepToTheirEndAndEachScannerCountsOnce) {
    Metrics metrics("1", nullptr);
    // Renders anew at each call. The blank at the end of the prefix belongs to the gauge's own
    // line, and as lineOf gives the whole line, the number is compared with it.
    auto working = [&] { return lineOf(metrics.render(), "scanlink_ports_working "); };
    // Used twice below, inside the done event and as a line of its own, the two forms in which one
    // scanner's end reaches the metrics. json::array() makes the steps an empty list; empty braces
    // would make them null.
    const json resultA = {{"port", "A"}, {"ok", true}, {"model", "Q580"}, {"steps", json::array()}};
    // A line and what the gauge shows right after it. A port starts to count with its first step
    // event, not with the model event, and a second step or progress on the same port adds
    // nothing. Text that is not JSON and an event with an empty port change nothing. A port leaves
    // the count at done or waiting, and the summary empties it: B is still in a step then, yet the
    // gauge falls from 1 to 0.
    struct Step {
        std::string line;
        std::string working;
    } steps[] = {
        {event("A", {{"e", "model"}, {"model", "Q580"}}), "scanlink_ports_working 0"},
        {event("A", {{"e", "step"}, {"step", "link"}, {"try", 1}}), "scanlink_ports_working 1"},
        {event("B", {{"e", "step"}, {"step", "link"}, {"try", 1}}), "scanlink_ports_working 2"},
        {event("A", {{"e", "step"}, {"step", "write Q580.EXE"}, {"try", 1}}), "scanlink_ports_working 2"},
        {event("A", {{"e", "progress"}, {"pct", 50}, {"bytes", 100}}), "scanlink_ports_working 2"},
        {"not json", "scanlink_ports_working 2"},
        {event("", {{"e", "step"}, {"step", "link"}}), "scanlink_ports_working 2"},
        // A's end, as its event and then as its result line.
        {event("A", {{"e", "done"}, {"result", resultA}}), "scanlink_ports_working 1"},
        {resultA.dump(), "scanlink_ports_working 1"},
        // A watch's B waits for its next scanner, then works on it.
        {event("B", {{"e", "waiting"}}), "scanlink_ports_working 0"},
        {event("B", {{"e", "step"}, {"step", "link"}, {"try", 1}}), "scanlink_ports_working 1"},
        {json{{"summary", true}, {"ok", true}}.dump(), "scanlink_ports_working 0"},
    };
    // The gauge is read after every line rather than once at the end, so a failure names the line
    // that moved it wrongly. EXPECT lets the later lines run on.
    for (const Step& s : steps) {
        metrics.takeRunLine(s.line);
        EXPECT_EQ(working(), s.working) << s.line;
    }
    // A's result arrived twice, as event and as line, and the counter must still say 1; a 2 here
    // would mean that one scanner was counted as two.
    const std::string text = metrics.render();
    EXPECT_EQ(lineOf(text, "scanlink_units_total{"), R"(scanlink_units_total{port="A",label="",model="Q580",result="ok"} 1)");
    // A dry run's result is no scanner loaded.
    metrics.takeRunLine(json{{"port", "A"}, {"ok", true}, {"model", "Q580"}, {"dry_run", true}}.dump());
    // The dry run has the same port, model and result as the scanner counted before, so if it were
    // counted it would raise this very series to 2.
    EXPECT_EQ(lineOf(metrics.render(), "scanlink_units_total{"),
              R"(scanlink_units_total{port="A",label="",model="Q580",result="ok"} 1)");
}

// The word is chosen by precedence, from the strongest: a step with device_file_lost makes the
// result "lost" even though cut_at is there as well; cut_at makes it "cut", even when it is empty,
// so its presence decides and not its text; any other result that is not ok is "failed".
TEST(UiMetrics, AUnitsResultIsOneWord) {
    // The result as a run's line would hold it, and the value expected in the label "result". The
    // port is the same in all the cases, so that only the word differs in the line that is
    // compared.
    struct Case {
        json result;
        std::string word;
    } cases[] = {
        {{{"port", "P"}, {"ok", true}}, "ok"},
        {{{"port", "P"}, {"ok", false}, {"error", "no answer"}}, "failed"},
        {{{"port", "P"}, {"ok", false}, {"cut_at", ""}}, "cut"},
        {{{"port", "P"}, {"ok", false}, {"cut_at", "write Q580.EXE"},
          {"steps", {{{"step", "write Q580.EXE"}, {"result", "cut"}, {"device_file_lost", true}}}}},
         "lost"},
    };
    // A new Metrics for each case: in a shared one the four results would stand side by side as
    // series of port P, and lineOf would give the first of them whatever the case.
    for (const Case& c : cases) {
        Metrics metrics("1", nullptr);
        metrics.takeRunLine(c.result.dump());
        // Neither a label nor a model is given, and there is no function to ask for a label, so
        // both are present but empty: a label without a value is written out, not left away.
        EXPECT_EQ(lineOf(metrics.render(), "scanlink_units_total{"),
                  "scanlink_units_total{port=\"P\",label=\"\",model=\"\",result=\"" + c.word + "\"} 1")
            << c.result.dump();
    }
}

// Three characters have an escape in the text format, and the line end matters most: left as it
// is, it would break one series into two lines.
TEST(UiMetrics, LabelValuesEscapeBackslashQuoteAndLineEndOnly) {
    // Each argument joins a raw string and an ordinary one. The input is a\b"c, a real line end,
    // d, a real tab and e}. In the result the backslash is doubled, the quote gets a backslash,
    // and the line end becomes the two characters \n, while the tab and the brace pass unchanged.
    EXPECT_EQ(scanlink::ui::metricLabelValue(R"(a\b"c)" "\nd\te}"), R"(a\\b\"c\nd)" "\te}");
    // Letters beyond ASCII stay as they are, not turned into numeric escapes.
    EXPECT_EQ(scanlink::ui::metricLabelValue("Кабина 3"), "Кабина 3");
}

}  // namespace
