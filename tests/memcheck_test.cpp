// One start, first frame and Escape under valgrind's memcheck: no error may
// lie in the program's own code. Errors inside the OpenGL driver are listed
// for information only.
#include "support/harness.hpp"

#include <pugixml.hpp>

using namespace harness;

namespace
{

struct Error {
    std::string kind, what, where; // `where`: the innermost frame's object
    std::string stack;
};

// valgrind's XML report: an <error> for each, its <stack>s of <frame>s,
// innermost first (the first stack is where it happened).
std::vector<Error> errors(const std::string &xml_path, std::string &problem)
{
    pugi::xml_document doc;
    const auto loaded = doc.load_file(xml_path.c_str());
    if (!loaded) {
        problem = std::string("cannot read ") + xml_path + ": " + loaded.description();
        return {};
    }
    const auto top = doc.child("valgrindoutput");
    if (!top) {
        problem = xml_path + " is no valgrind report";
        return {};
    }
    std::vector<Error> out;
    for (const auto &e : top.children("error")) {
        Error err{e.child_value("kind"), e.child_value("what"), "", ""};
        if (err.what.empty()) {
            err.what = e.child("xwhat").child_value("text");
        }
        // The allocator and valgrind's own preloads are not where an error lies.
        for (const auto &stack : e.children("stack")) {
            for (const auto &frame : stack.children("frame")) {
                const std::string obj = frame.child_value("obj"), fn = frame.child_value("fn");
                err.stack += "  " + fn + " (" + obj + ")\n";
                if (err.where.empty() && obj.find("vgpreload") == std::string::npos) {
                    err.where = obj;
                }
            }
        }
        out.push_back(err);
    }
    return out;
}

} // namespace

TEST(Memcheck, NoErrorInTheProgramsOwnCode)
{
    if (TRI_SANITIZE) {
        GTEST_SKIP() << "valgrind cannot run a sanitizer build";
    }
    std::string xml = kArtifacts + "/memcheck.xml";
    {
        Session run({}, {{"GALLIUM_DRIVER", "softpipe"}},
                    {"valgrind", "--tool=memcheck", "--leak-check=full", "--xml=yes",
                     "--xml-file=" + xml, "--child-silent-after-fork=yes"});
        ASSERT_TRUE(is_right(run.frame())) << run.proc().err();
        auto exit = run.escape();
        ASSERT_TRUE(exit) << "still running after Escape";
        EXPECT_TRUE(exit->is_status(1)) << exit->describe() << "\n" << run.proc().err();
    }
    std::string problem;
    auto all = errors(xml, problem);
    ASSERT_EQ(problem, "");
    std::string ours, theirs;
    for (const auto &e : all) {
        std::string text = e.kind + ": " + e.what + "\n" + e.stack;
        (e.where == kProgram ? ours : theirs) += text;
    }
    if (!theirs.empty()) {
        std::cout << "errors outside the program (driver and libraries), not judged:\n" << theirs;
    }
    EXPECT_EQ(ours, "") << "in " << xml;
}
