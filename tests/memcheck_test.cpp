// One start, first frame and Escape under valgrind's memcheck: no error may
// lie in the program's own code. Errors inside the OpenGL driver are listed
// for information only.
#include "support/harness.hpp"

#include <fstream>
#include <regex>

using namespace harness;

namespace
{

struct Error {
    std::string kind, what, where; // `where`: the innermost frame's object
    std::string stack;
};

std::string tag(const std::string &xml, const std::string &name, size_t from = 0)
{
    auto b = xml.find("<" + name + ">", from);
    if (b == std::string::npos) {
        return {};
    }
    b += name.size() + 2;
    return xml.substr(b, xml.find("</" + name + ">", b) - b);
}

std::vector<Error> errors(const std::string &xml_path)
{
    std::ifstream f(xml_path);
    std::string xml((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<Error> out;
    for (size_t at = 0; (at = xml.find("<error>", at)) != std::string::npos;) {
        auto end = xml.find("</error>", at);
        std::string e = xml.substr(at, end - at);
        at = end;
        Error err{tag(e, "kind"), tag(e, "what"), "", ""};
        if (err.what.empty()) {
            err.what = tag(tag(e, "xwhat"), "text");
        }
        // The allocator and valgrind's own preloads are not where an error lies.
        for (size_t fr = 0; (fr = e.find("<frame>", fr)) != std::string::npos; ++fr) {
            std::string frame = e.substr(fr, e.find("</frame>", fr) - fr);
            std::string obj = tag(frame, "obj"), fn = tag(frame, "fn");
            err.stack += "  " + fn + " (" + obj + ")\n";
            if (err.where.empty() && obj.find("vgpreload") == std::string::npos) {
                err.where = obj;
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
    auto all = errors(xml);
    std::string ours, theirs;
    for (const auto &e : all) {
        std::string text = e.kind + ": " + e.what + "\n" + e.stack;
        (e.where == kProgram ? ours : theirs) += text;
    }
    if (!theirs.empty()) {
        std::cout << "errors outside the program (driver and libraries), not judged:\n" << theirs;
    }
    EXPECT_EQ(ours, "") << "in " << xml;
    EXPECT_NE(std::ifstream(xml).peek(), EOF) << "valgrind wrote no report";
}
