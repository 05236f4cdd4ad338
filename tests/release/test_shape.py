"""The shape of pelmoradin-release's sources (tools/release): commands over a
library, read from their #include lines.

  - commands/<name>.{h,cpp}: one command each; a command includes no other
    command (what two share moves down into lib/);
  - lib/: the shared pieces; they include lib/ only;
  - cli/: the command line's pieces; they include cli/ only;
  - main.cpp: picks a command; nothing includes it;
and no include cycle between two files of different names (x.cpp including
its own x.h is the one pair that may go both ways: a cpp is never
included)."""
import os
import re
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "release")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# What each folder may include of the tool's own files, besides itself.
MAY_INCLUDE = {"lib": {"lib"}, "cli": {"cli"}, "commands": {"lib", "cli"}, ".": {"lib", "cli", "commands"}}


def tool_includes(root):
    """Each source file of the tool (its path under root) and the tool's own
    files it includes, as they are named from root ("lib/site.h")."""
    graph = {}
    for folder, _, names in os.walk(root):
        for name in names:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.relpath(os.path.join(folder, name), root)
            with open(os.path.join(folder, name), encoding="utf-8") as f:
                included = INCLUDE.findall(f.read())
            graph[path] = [i for i in included if os.path.exists(os.path.join(root, i))]
    return graph


def module(path):
    """A file's module: its path without the extension ("lib/site")."""
    return os.path.splitext(path)[0]


def shape_faults(graph):
    faults = []
    for path, included in sorted(graph.items()):
        folder = os.path.dirname(path) or "."
        for target in included:
            where = os.path.dirname(target) or "."
            if module(target) == module(path):
                continue
            if where == "commands" and folder == "commands":
                faults.append("%s includes %s: a command includes no other command" % (path, target))
            elif where != folder and where not in MAY_INCLUDE.get(folder, set()):
                faults.append("%s includes %s: %s/ does not include %s/" % (path, target, folder, where))
    # Cycles between modules (a module's .h and .cpp are one node).
    edges = {}
    for path, included in graph.items():
        edges.setdefault(module(path), set()).update(
            module(t) for t in included if module(t) != module(path))
    state = {}

    def visit(node, stack):
        state[node] = "open"
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == "open":
                faults.append("include cycle: " + " -> ".join(stack[stack.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, stack + [nxt])
        state[node] = "done"

    for node in sorted(edges):
        if node not in state:
            visit(node, [node])
    return faults


class Shape(unittest.TestCase):

    def test_commands_over_a_library(self):
        graph = tool_includes(TOOL)
        self.assertIn("main.cpp", graph)
        self.assertEqual(shape_faults(graph), [])

    def test_the_check_sees_what_it_refuses(self):
        # The faults the rules name, on small made-up graphs.
        cases = [
            ({"commands/a.cpp": ["commands/a.h", "commands/b.h"], "commands/a.h": [],
              "commands/b.h": []},
             ["commands/a.cpp includes commands/b.h: a command includes no other command"]),
            ({"lib/x.cpp": ["lib/x.h", "commands/a.h"], "lib/x.h": [], "commands/a.h": []},
             ["lib/x.cpp includes commands/a.h: lib/ does not include commands/"]),
            ({"lib/x.h": ["lib/y.h"], "lib/y.cpp": ["lib/y.h", "lib/x.h"], "lib/y.h": []},
             ["include cycle: lib/x -> lib/y -> lib/x"]),
            ({"lib/x.cpp": ["lib/x.h"], "lib/x.h": [], "main.cpp": ["commands/a.h"],
              "commands/a.h": ["lib/x.h"]}, []),
        ]
        for graph, faults in cases:
            with self.subTest(graph=graph):
                self.assertEqual(shape_faults(graph), faults)


if __name__ == "__main__":
    unittest.main()
