// A collect job's names and files: the `into` template and what it refuses,
// values that try to climb out of the job's folder, the numbered names of a
// file whose name is taken, storing without ever writing over a file (two
// threads racing for one name included), and the job file's refusals of
// [[read]] and [[delete]] steps.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/read_file.hpp"
#include "run/collect.hpp"
#include "run/job.hpp"

namespace {

namespace fs = std::filesystem;
using namespace scanlink;

// A folder of the test's own, removed afterwards.
struct Folder {
    Folder() {
        std::random_device random;
        // Two draws are joined to make a clash between folders unlikely; create_directories would
        // accept a folder that already exists without complaint.
        path = fs::temp_directory_path() / ("collect-test-" + std::to_string(random()) + std::to_string(random()));
        fs::create_directories(path);
    }
    ~Folder() {
        // A destructor must not throw, so a failed removal is ignored through the error_code.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// The braces pick the constructor from two iterators, since iterators cannot be elements of the
// vector; each char is converted to a byte.
std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::string textOf(const fs::path& p) {
    std::vector<uint8_t> bytes;
    // readWholeFile returns its problem as a text, empty when the read went well. A failed read is
    // recorded here and the test goes on with whatever bytes there are.
    EXPECT_EQ(readWholeFile(p, bytes), "") << p;
    return {bytes.begin(), bytes.end()};
}

// A full set of values for the templates. The label holds a slash on purpose, so that even the
// plain expansion test shows a value being kept to one path part.
CollectNames names() {
    CollectNames n;
    n.label = "line 1/A";
    n.port = "ttyUSB0";
    n.model = "Q580";
    n.file = "Q580T.DAT";
    n.date = "2027-01-03";
    n.time = "14-30-05";
    n.run = "0f3c";
    return n;
}

TEST(IntoTemplate, RefusesWhatWouldLeaveTheJobsFolderOrCannotBeRead) {
    // Backslashes count as separators here, so "..\\{file}" is refused just like "../{file}". A
    // drive letter is refused even without a slash after it, as in "c:{file}", and a slash at the
    // end leaves an empty last part.
    const struct {
        const char* into;
        const char* problem;  // empty: accepted
    } cases[] = {
        {"collected/{date}/{label}/{file}", ""},
        {"{run}-{time}-{port}-{model}.bin", ""},
        {"a\\b\\{file}", ""},
        {"..\\{file}", "\"..\" part"},
        {"", "into is empty"},
        {"/var/data/{file}", "absolute path"},
        {"\\\\server\\share\\{file}", "absolute path"},
        {"C:/data/{file}", "absolute path"},
        {"c:{file}", "absolute path"},
        {"../{file}", "\"..\" part"},
        {"collected/../../{file}", "\"..\" part"},
        {"collected/..", "\"..\" part"},
        {"./{file}", "\".\" part"},
        {"collected//{file}", "empty part"},
        {"collected/", "empty part"},
        {"collected/{serial}/{file}", "unknown field {serial}"},
        {"collected/{file", "'{' without its '}'"},
        {"collected/file}", "'}' without its '{'"},
    };
    for (const auto& c : cases) {
        const std::string problem = intoTemplateProblem(c.into);
        if (std::string(c.problem).empty()) {
            EXPECT_EQ(problem, "") << c.into;
            // The check and the expansion must agree: expandInto gives a path exactly for the
            // templates in which intoTemplateProblem finds nothing.
            EXPECT_TRUE(expandInto(c.into, names()).has_value()) << c.into;
        } else {
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.into << ": " << problem;
            EXPECT_FALSE(expandInto(c.into, names()).has_value()) << c.into;
        }
    }
}

TEST(IntoTemplate, ExpandsEveryFieldAndNoValueStepsOutOfTheFolder) {
    // Slashes written in the template divide folders, while the one inside the label turns into an
    // underscore.
    EXPECT_EQ(expandInto("collected/{date}/{label}/{file}", names())->generic_string(),
              "collected/2027-01-03/line 1_A/Q580T.DAT");
    EXPECT_EQ(expandInto("{run}_{time}_{port}_{model}", names())->generic_string(), "0f3c_14-30-05_ttyUSB0_Q580");

    // Values as hostile as a labels file or a port name can make them.
    const struct {
        // Each value must stay one path part. "../../etc" loses only its slashes and becomes the
        // harmless name ".._.._etc", while a value that is just dots, or empty, becomes "_". CON
        // and COM1 are reserved device names on Windows, whatever their case or extension, so they
        // get an underscore in front; COM10 is not reserved and stays.
        std::string value;
        std::string part;
    } cases[] = {
        {"..", "_"},
        {".", "_"},
        {"", "_"},
        {"../../etc", ".._.._etc"},
        {"/etc/passwd", "_etc_passwd"},
        {"C:\\Windows", "C__Windows"},
        {"a*b?c\"d<e>f|g", "a_b_c_d_e_f_g"},
        {"tab\there", "tab_here"},
        {"ends with dot.", "ends with dot_"},
        {"CON", "_CON"},
        {"com1.txt", "_com1.txt"},
        {"COM10", "COM10"},
    };
    for (const auto& c : cases) {
        CollectNames n = names();
        n.label = c.value;
        const auto p = expandInto("c/{label}/{file}", n);
        ASSERT_TRUE(p.has_value()) << c.value;
        EXPECT_EQ(p->generic_string(), "c/" + c.part + "/Q580T.DAT") << c.value;
        EXPECT_FALSE(p->is_absolute()) << c.value;
        // Walks the parts of the finished path, so a ".." would be found at any depth.
        for (const auto& part : *p) EXPECT_NE(part.string(), "..") << c.value;
    }
    // Two fields side by side can make a part of dots alone: never "..".
    CollectNames dots = names();
    dots.label = "x";
    // Each value alone is a single dot, which the table above turns into "_", so the two side by
    // side give "__" and not "..".
    dots.model = ".";
    dots.port = ".";
    EXPECT_EQ(expandInto("{model}{port}/{file}", dots)->generic_string(), "__/Q580T.DAT");
    // An empty value next to a dot written in the template. Only the way up is ruled out here; the
    // exact name is left open.
    dots.model = "";
    EXPECT_NE(expandInto(".{model}/{file}", dots)->generic_string().substr(0, 3), "../");
}

TEST(CollectNames, RunTimeHasNoColons) {
    CollectNames n;
    setRunTime(n, 0);
    // Only the shape is checked: 10 characters as in 2027-01-03 and 8 as in 14-30-05. Colons must
    // stay out because Windows does not allow them in file names.
    EXPECT_EQ(n.date.size(), 10u);
    EXPECT_EQ(n.time.size(), 8u);
    EXPECT_EQ(n.time.find(':'), std::string::npos) << n.time;
}

TEST(NumberedNames, NumberBeforeTheExtension) {
    // Number 1 is the name itself, so the first copy made beside it is number 2. Only the last
    // extension counts, as "a.tar.gz" shows, and a name that merely begins with a dot has none, so
    // its number goes at the end.
    const struct {
        const char* name;
        int n;
        const char* numbered;
    } cases[] = {
        {"c/Q580T.DAT", 1, "c/Q580T.DAT"},     {"c/Q580T.DAT", 2, "c/Q580T-2.DAT"},
        {"c/Q580T.DAT", 13, "c/Q580T-13.DAT"}, {"LOG", 3, "LOG-3"},
        {"a.tar.gz", 2, "a.tar-2.gz"},         {"c/.hidden", 2, "c/.hidden-2"},
    };
    for (const auto& c : cases) EXPECT_EQ(numberedName(c.name, c.n).generic_string(), c.numbered) << c.name;
}

TEST(StoreWithoutReplacing, ATakenNameGetsTheNextNumberAndNothingIsWrittenOver) {
    Folder dir;
    const fs::path wanted = dir.path / "new" / "deep" / "Q580T.DAT";
    std::vector<fs::path> temporaries;
    // Keeps each path the store reports, in order, for the checks on temporaries below.
    const StoreHooks hooks{[&](const fs::path& p) { temporaries.push_back(p); }};

    // Neither the file nor its folders exist yet, and the answer is an empty path, not an error.
    EXPECT_EQ(lastNumberedCopy(wanted), fs::path());
    // The first store also has to make the missing folders "new" and "deep".
    EXPECT_EQ(storeWithoutReplacing(wanted, bytesOf("first"), hooks), wanted);
    EXPECT_EQ(storeWithoutReplacing(wanted, bytesOf("second"), hooks), numberedName(wanted, 2));
    EXPECT_EQ(storeWithoutReplacing(wanted, bytesOf("third"), hooks), numberedName(wanted, 3));
    // The earlier files are read again after all three stores, to show that the later ones left
    // their bytes alone.
    EXPECT_EQ(textOf(wanted), "first");
    EXPECT_EQ(textOf(numberedName(wanted, 2)), "second");
    EXPECT_EQ(textOf(numberedName(wanted, 3)), "third");
    EXPECT_EQ(lastNumberedCopy(wanted), numberedName(wanted, 3));
    EXPECT_EQ(nextFreeName(wanted), numberedName(wanted, 4));

    // Each temporary was in the same folder, said before it was made, then
    // gone (an empty path); none is left.
    ASSERT_EQ(temporaries.size(), 6u);
    for (size_t i = 0; i < temporaries.size(); i += 2) {
        EXPECT_EQ(temporaries[i].parent_path(), wanted.parent_path());
        EXPECT_TRUE(temporaries[i + 1].empty());
    }
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(wanted.parent_path())) {
        ++files;
        EXPECT_NE(e.path().extension(), ".part") << e.path();
    }
    // The count would also catch a temporary left behind under some other extension.
    EXPECT_EQ(files, 3u);

    // A name taken by a folder or a link is skipped the same way.
    const fs::path other = dir.path / "other.bin";
    // A folder holds the wanted name, so a check for ordinary files alone would not be enough.
    fs::create_directories(other);
    EXPECT_EQ(storeWithoutReplacing(other, bytesOf("x"), {}), numberedName(other, 2));
}

TEST(StoreWithoutReplacing, TwoWritersRacingForOneNameEachGetTheirOwn) {
    Folder dir;
    const fs::path wanted = dir.path / "Q580T.DAT";
    constexpr int kEach = 40;
    std::atomic<int> failures{0};
    // Sized before the threads start, and each thread appends only to its own inner list, so no
    // lock is needed.
    std::vector<std::vector<fs::path>> got(2);
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                try {
                    got[w].push_back(storeWithoutReplacing(wanted, bytesOf(std::to_string(w) + ":" + std::to_string(i)), {}));
                } catch (const std::exception&) {
                    // An exception that left the thread's function would end the whole program, so
                    // failures are counted and checked after the join.
                    ++failures;
                }
            }
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(failures, 0);
    std::set<fs::path> names;
    for (int w = 0; w < 2; ++w)
        for (int i = 0; i < kEach; ++i) {
            names.insert(got[w][i]);
            // Each name holds the bytes its own writer stored.
            EXPECT_EQ(textOf(got[w][i]), std::to_string(w) + ":" + std::to_string(i));
        }
    // A set drops duplicates, so 80 entries mean that all 80 stores got different names.
    EXPECT_EQ(names.size(), 2u * kEach);
    // Exactly 80 files in the folder also means that no temporary is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 2 * kEach);
}

// ---- The job file ----------------------------------------------------------------

TEST(CollectJob, ReadsAndDeletesAreParsedWithTheirDefaults) {
    Folder dir;
    const fs::path file = dir.path / "job.toml";
    // allow-program is needed for this job to load at all, because its second read deletes index 0
    // after collection.
    std::ofstream(file) << "allow-program = true\n"
                           "[[read]]\nindex = 1\ninto = \"c/{label}/{file}\"\n"
                           "[[read]]\nindex = 0\ninto = \"p/{file}\"\nnew-only = false\ndelete-after = true\n"
                           "required = true\n"
                           "[[delete]]\nindex = 1\n";
    const Job job = loadJob(file);
    ASSERT_EQ(job.reads.size(), 2u);
    EXPECT_EQ(job.reads[0].index, 1);
    EXPECT_EQ(job.reads[0].into, "c/{label}/{file}");
    // The first read sets none of the three options, so these are the defaults: only new files, no
    // delete, not required. The second read sets each to the opposite.
    EXPECT_TRUE(job.reads[0].newOnly);
    EXPECT_FALSE(job.reads[0].deleteAfter);
    EXPECT_FALSE(job.reads[0].required);
    EXPECT_FALSE(job.reads[1].newOnly);
    EXPECT_TRUE(job.reads[1].deleteAfter);
    EXPECT_TRUE(job.reads[1].required);
    EXPECT_EQ(job.deletes, std::vector<int>{1});
    // Index 0 is deleted through its read's delete-after and index 1 through its own [[delete]]
    // table; both ways must give the same answer. Index 2 has neither.
    EXPECT_TRUE(job.deletesAfterRead(0));
    EXPECT_TRUE(job.deletesAfterRead(1));
    EXPECT_FALSE(job.deletesAfterRead(2));
}

TEST(CollectJob, EachRefusalIsASentenceBeforeAnythingRuns) {
    Folder dir;
    // A valid read on its own, for the cases whose mistake lies elsewhere in the job. Used twice
    // in a row, it makes the same index read twice.
    const std::string read1 = "[[read]]\nindex = 1\ninto = \"c/{file}\"\n";
    const struct {
        std::string text;
        std::string problem;
    } cases[] = {
        {"[[read]]\nindex = 1\ninto = \"../{file}\"\n", "\"..\" part: a collected file stays inside"},
        {"[[read]]\nindex = 1\ninto = \"/tmp/{file}\"\n", "is an absolute path"},
        {"[[read]]\nindex = 1\ninto = \"c/{who}\"\n", "unknown field {who}"},
        {"[[read]]\nindex = 1\n", "into missing or not a text"},
        {"[[read]]\ninto = \"c/{file}\"\n", "index missing"},
        {"[[read]]\nindex = 1\ninto = \"c/{file}\"\nnew-only = \"yes\"\n", "new-only (line 4): true or false"},
        {"[[read]]\nindex = 1\ninto = \"c/{file}\"\ndelete_after = true\n", "unknown key 'delete_after'"},
        {"[[read]]\nindex = 0\ninto = \"c/{file}\"\ndelete-after = true\n",
         "delete-after: deleting the scanner's program (index 0) needs allow-program = true"},
        {"[[read]]\nindex = 0\ninto = \"c/{file}\"\n[[delete]]\nindex = 0\n",
         "deleting the scanner's program (index 0) needs allow-program = true"},
        {read1 + "[[delete]]\nindex = 2\n", "no [[read]] of index 2 in the job"},
        {read1 + "[[delete]]\nindex = 1\n[[delete]]\nindex = 1\n", "index 1 is deleted twice"},
        {read1 + read1, "index 1 is read twice"},
        {"model = \"K410\"\n" + read1, "read #1: index 1 is outside the K410 table (0 to 0)"},
        {"[[read]]\nindex = 7\ninto = \"c/{file}\"\n", "read of index 7 is outside every model's table"},
        {"read = 3\n", "read (line 1): a list of [[read]] tables"},
        {"allow-program = 1\n" + read1, "allow-program (line 1): true or false"},
    };
    for (const auto& c : cases) {
        const fs::path file = dir.path / "job.toml";
        // Every case writes over the same file, and the stream is closed before loadJob opens it.
        std::ofstream(file) << c.text;
        try {
            loadJob(file);
            ADD_FAILURE() << "accepted:\n" << c.text;
        } catch (const JobError& e) {
            EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << c.text << "\n" << e.what();
        }
    }
    // With allow-program the program may go, once collected.
    const fs::path file = dir.path / "job.toml";
    // The same text as the refused delete-after case above, with only the first line added, so
    // that line alone makes the difference.
    std::ofstream(file) << "allow-program = true\n[[read]]\nindex = 0\ninto = \"c/{file}\"\ndelete-after = true\n";
    EXPECT_NO_THROW(loadJob(file));
}

}  // namespace
