"""The README as a user copies it: every program it shows is built against the installed
package and run, and every sample of a command's output is the command's real output.

    check.py BUILD_DIR README WORK_DIR [--update] [--sanitize]

Code blocks: a ```cmake block with an add_executable is a whole project (CMake's warnings are
errors here, a missing cmake_minimum_required among them); the
```cpp block after it is its main.cpp, and examples/site its site/ folder. A ```cpp block
with a main of its own is built alone (linked to treebake::tool); when its first line is
"// treebake site resources.h", that command packs examples/site for it first. Other
blocks are pieces of a program shown in the text around them and are not run.

Samples: in an indented block, a "$ treebake-inspect ..." line and the lines up to the
next "$" line are a command and its output, run in a folder holding site/ (a copy of
examples/site) and resources.h (packed from it). --update writes the real output into
the README instead of failing."""
import os
import re
import shutil
import subprocess
import sys

build, readme, work = (os.path.abspath(a) for a in sys.argv[1:4])
update = "--update" in sys.argv[4:]
# A build under the sanitizers installs a library that needs them in the program too.
sanitize = ["-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined", "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined"]
sanitize = sanitize if "--sanitize" in sys.argv[4:] else []
site = os.path.join(os.path.dirname(readme), "examples", "site")
failures = []


def run(command, cwd, what):
    done = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        failures.append("%s: %s failed (%d)\n%s%s" % (what, " ".join(command), done.returncode,
                                                      done.stdout, done.stderr))
        return None
    return done.stdout


def fenced_blocks(lines):
    """(language, first line number, text) of every fenced block."""
    blocks, at = [], 0
    while at < len(lines):
        opening = re.match(r"```(\w*)\s*$", lines[at])
        if not opening:
            at += 1
            continue
        end = at + 1
        while end < len(lines) and not lines[end].startswith("```"):
            end += 1
        blocks.append((opening.group(1), at + 1, "".join(lines[at + 1:end])))
        at = end + 1
    return blocks


def fresh(name):
    folder = os.path.join(work, name)
    shutil.rmtree(folder, ignore_errors=True)
    shutil.copytree(site, os.path.join(folder, "site"))
    return folder


def build_and_run(folder, cmake_text, main_text, what):
    with open(os.path.join(folder, "CMakeLists.txt"), "w") as f:
        f.write(cmake_text)
    with open(os.path.join(folder, "main.cpp"), "w") as f:
        f.write(main_text)
    program = re.search(r"add_executable\((\S+)", cmake_text).group(1)
    if run(["cmake", "-S", ".", "-B", "build", "-DCMAKE_PREFIX_PATH=" + prefix, "-Wdev", "-Werror=dev"] + sanitize,
           folder, what) is None:
        return
    if run(["cmake", "--build", "build"], folder, what) is None:
        return
    if run([os.path.join(folder, "build", program)], folder, what) is not None:
        print("ran %s" % what)


def check_programs(lines):
    blocks = fenced_blocks(lines)
    used = set()
    for i, (language, line, text) in enumerate(blocks):
        if language == "cmake" and "add_executable(" in text:
            following = [j for j in range(i + 1, len(blocks)) if blocks[j][0] == "cpp"]
            if not following or "int main" not in blocks[following[0]][2]:
                failures.append("README line %d: the project has no main.cpp block after it" % line)
                continue
            used.add(following[0])
            build_and_run(fresh("project-%d" % line), text, blocks[following[0]][2], "the project at line %d" % line)
    for i, (language, line, text) in enumerate(blocks):
        if language != "cpp" or i in used or not re.search(r"\bint main\(", text):
            continue
        folder = fresh("program-%d" % line)
        if text.startswith("// treebake site resources.h"):
            if run([os.path.join(build, "treebake"), "site", "resources.h", "-quiet"], folder, "line %d" % line) is None:
                continue
        cmake_text = ("cmake_minimum_required(VERSION 3.20)\nproject(readme CXX)\nfind_package(treebake REQUIRED)\n"
                      "add_executable(program main.cpp)\ntarget_include_directories(program PRIVATE ${CMAKE_SOURCE_DIR})\n"
                      "target_link_libraries(program PRIVATE treebake::tool)\n")
        build_and_run(folder, cmake_text, text, "the program at line %d" % line)


def check_samples(lines):
    folder = fresh("samples")
    if run([os.path.join(build, "treebake"), "site", "resources.h", "-quiet"], folder, "samples") is None:
        return lines
    out, at = [], 0
    while at < len(lines):
        line = lines[at]
        out.append(line)
        at += 1
        command = re.match(r"    \$ (treebake-inspect .*?)\s*$", line)
        if not command:
            continue
        shown = []
        while at < len(lines) and lines[at].startswith("    ") and not lines[at].startswith("    $"):
            shown.append(lines[at])
            at += 1
        words = command.group(1).split()
        words[0] = os.path.join(build, words[0])
        redirected = ">" in words
        if redirected:  # "> file": the output goes there, and nothing is shown
            words = words[:words.index(">")]
        real = run(words, folder, "README line %d" % (len(out)))
        if real is None:
            out.extend(shown)
            continue
        if redirected:
            real = ""
        real_lines = ["    " + l + "\n" if l else "\n" for l in real.splitlines()]
        if real_lines != shown and not update:
            failures.append("README line %d: %s prints\n%sbut the README shows\n%s" % (
                len(out), command.group(1), "".join(real_lines), "".join(shown)))
        out.extend(real_lines if update else shown)
    return out


os.makedirs(work, exist_ok=True)
prefix = os.path.join(work, "prefix")
shutil.rmtree(prefix, ignore_errors=True)
if run(["cmake", "--install", build, "--prefix", prefix], work, "install") is None:
    print("\n".join(failures))
    sys.exit(1)
with open(readme) as f:
    text = f.readlines()
check_programs(text)
updated = check_samples(text)
if update and updated != text:
    with open(readme, "w") as f:
        f.writelines(updated)
    print("README samples rewritten from the real output")
if failures:
    print("\n\n".join(failures))
    sys.exit(1)
print("README: every program built and ran, every sample matches")
