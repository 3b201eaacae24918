// Desktop entry files: their keys, the words of Exec, and which programs the entries
// in the "Game" category start, over small entry folders made for each test.
#include "platform/desktop_entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "e2e/harness.h"

namespace vantle::platform {

// Failures name the programs, not their bytes.
void PrintTo(const GameProgram& p, std::ostream* os) { *os << p.name << " at " << p.path; }

namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

TEST(DesktopEntries, ExecWords) {
    const std::pair<std::string, std::optional<Words>> cases[] = {
        {"supertux2 %U", Words{"supertux2"}},
        {"\"/opt/My Game/run\" --fullscreen %f", Words{"/opt/My Game/run", "--fullscreen"}},
        {R"(game "say \"hi\" \$x \\ \`")", Words{"game", R"(say "hi" $x \ `)"}},
        {"game --rate=100%% --file=%f", Words{"game", "--rate=100%", "--file="}},
        {"game %f%u", Words{"game"}},  // nothing but field codes: the word goes
        {"game \"\"", Words{"game", ""}},  // an empty quoted word stays
        {"  spaced \t  words  ", Words{"spaced", "words"}},
        {"game \"open", std::nullopt},
        {"", Words{}},
    };
    for (const auto& [exec, want] : cases) EXPECT_EQ(exec_words(exec), want) << exec;
}

TEST(DesktopEntries, TheDesktopEntryGroupsKeys) {
    const auto e = parse_desktop_entry(
        "# a comment\r\n"
        "[Desktop Entry]\r\n"
        "Name[fr]=Jeu\n"
        "Type = Application\n"
        "Categories=Game;Arcade\\;Retro;;\n"
        "Exec=/opt/My\\sGame/run \\\\x\n"
        "Exec=/second/exec/is/ignored\n"
        "Hidden=false\n"
        "\n"
        "[Desktop Action Editor]\n"
        "Exec=/opt/editor\n"
        "Hidden=true\n");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, "Application");
    EXPECT_EQ(e->categories, (Words{"Game", "Arcade;Retro"}));
    EXPECT_EQ(e->exec, "/opt/My Game/run \\x");
    EXPECT_FALSE(e->hidden);
    EXPECT_TRUE(parse_desktop_entry("[Desktop Entry]\nHidden=true\n")->hidden);
    EXPECT_EQ(parse_desktop_entry("Type=Application\nExec=game\n"), std::nullopt);
    EXPECT_EQ(parse_desktop_entry("[Other Group]\nExec=game\n"), std::nullopt);
}

// A folder under /tmp for one test, with executables and entry files in it.
class EntryTree {
public:
    EntryTree() {
        char tmpl[] = "/tmp/vdesktop-entries-XXXXXX";
        root_ = ::mkdtemp(tmpl);
    }
    ~EntryTree() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    const fs::path& root() const { return root_; }
    // A program file that is not a script (it starts like a compiled one).
    fs::path program(const fs::path& rel, const std::string& head = "\x7f" "ELF") const {
        testing::write_file(root_ / rel, head);
        fs::permissions(root_ / rel, fs::perms::owner_all);
        return root_ / rel;
    }
    void entry(const fs::path& rel, const std::string& exec, const std::string& categories = "Game;",
               const std::string& extra = "") const {
        testing::write_file(root_ / rel, "[Desktop Entry]\nType=Application\nName=X\nCategories=" + categories +
                                             "\nExec=" + exec + "\n" + extra);
    }

private:
    fs::path root_;
};

TEST(DesktopEntries, GameProgramsOfTheEntryFolders) {
    EntryTree t;
    const fs::path user = t.root() / "home/applications", flat = t.root() / "flatpak/applications",
                   sys = t.root() / "usr/share/applications";
    const std::string bin = (t.root() / "bin").string();
    t.program("bin/supertux2");
    t.program("bin/mygame2");
    t.program("bin/bash");
    t.program("bin/steam");
    t.program("bin/other");
    const fs::path spaced = t.program("opt/My Game/mygame");
    const fs::path real = t.program("opt/real/RealGame");
    fs::create_directories(t.root() / "bin");
    fs::create_symlink(real, t.root() / "bin/linkgame");
    const fs::path script = t.program("bin/start.sh", "#!/bin/sh\nexec ./game\n");
    t.program("bin/python3");
    const fs::path interpreted = t.program("games/solar.py", "import pygame\n");
    const fs::path packaged = t.program("usr/games/packaged");

    t.entry("home/applications/supertux.desktop", "supertux2 %U", "Game;ArcadeGame;");
    t.entry("home/applications/sub/nested.desktop", "\"" + spaced.string() + "\" --windowed %f");
    t.entry("home/applications/env.desktop", "env FOO=1 -u BAR mygame2");
    t.entry("home/applications/linked.desktop", "linkgame");
    t.entry("home/applications/tool.desktop", "other", "Utility;");
    t.entry("home/applications/games-word.desktop", "other", "Games;GameTools;");
    t.entry("home/applications/script.desktop", script.string());
    t.entry("home/applications/shell.desktop", "bash -c \"cd /opt/x && ./run\"");
    t.entry("home/applications/interpreted.desktop", "python3 -u -X dev " + interpreted.string() + " %U");
    t.entry("home/applications/steam-game.desktop", "steam steam://rungameid/570");
    t.entry("home/applications/missing.desktop", "notinstalled");
    t.entry("home/applications/relative.desktop", "bin/other");
    testing::write_file(user / "link.desktop", "[Desktop Entry]\nType=Link\nCategories=Game;\nExec=other\n");
    t.entry("home/applications/shadowed.desktop", "other", "Game;", "Hidden=true\n");
    testing::write_file(user / "notes.txt", "[Desktop Entry]\nType=Application\nCategories=Game;\nExec=other\n");
    // A pipe named like an entry is passed over, never opened for reading.
    ASSERT_EQ(::mkfifo((user / "pipe.desktop").c_str(), 0600), 0);
    // A folder link back up is not followed.
    fs::create_directory_symlink(user, user / "loop");

    t.entry("flatpak/applications/org.example.Game.desktop",
            "/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=examplegame org.example.Game @@u %U @@");
    t.entry("flatpak/applications/org.example.NoCommand.desktop", "/usr/bin/flatpak run org.example.NoCommand");

    // The system's entries of the same ids are shadowed by the user's.
    t.entry("usr/share/applications/supertux.desktop", "other");
    t.entry("usr/share/applications/shadowed.desktop", "other");
    t.entry("usr/share/applications/packaged.desktop", packaged.string());

    const std::vector<GameProgram> want{
        {"mygame2", t.root() / "bin/mygame2"},
        {"solar.py", interpreted},
        {"RealGame", real},
        {"start.sh", script},
        {"mygame", spaced},
        {"supertux2", t.root() / "bin/supertux2"},
        {"examplegame", "/app/bin/examplegame"},
        {"packaged", packaged},
    };
    EXPECT_EQ(game_programs({user, t.root() / "missing", flat, sys}, bin), want);
}

}  // namespace
}  // namespace vantle::platform
