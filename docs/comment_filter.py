#!/usr/bin/env python3
"""Doxygen input filter for the public headers.

The headers are commented in plain // style. This turns the comments that
document something into Doxygen's: the opening comment of the file becomes
its @file text, a // block directly above a declaration at namespace or class
scope becomes a /// block, and a trailing // after a member or enumerator
becomes ///<. Comments inside function bodies, section rules and comments
followed by a blank line stay plain. Characters Doxygen would read as markup
of its own (\\, @, #, <, >) are escaped in the converted text. A specialization
written as "struct fmt::formatter<T>" is put inside "namespace fmt { }", a
form this Doxygen version can place.
"""
import re
import sys

SCOPE_WORDS = re.compile(r"\b(namespace|class|struct|union|enum)\b")
TRAILING = re.compile(r"^(?P<code>.*?[;,{])(?P<gap>\s+)//\s?(?P<text>.*)$")


def escape(text):
    text = text.replace("\\", "\\\\").replace("@", "\\@").replace("#", "\\#")
    return text.replace("<", "\\<").replace(">", "\\>")


def code_part(line):
    """The line without string literals and its // comment, for brace counting."""
    out, i, quote = [], 0, None
    while i < len(line):
        c = line[i]
        if quote:
            if c == "\\":
                i += 2
                continue
            if c == quote:
                quote = None
        elif c in "\"'":
            quote = c
        elif line.startswith("//", i):
            break
        else:
            out.append(c)
        i += 1
    return "".join(out)


QUALIFIED_SPECIALIZATION = re.compile(r"^(struct|class) (\w+)::(.*)$")


def unqualify(lines):
    """Rewrites "template <>" + "struct ns::name<...>" as the same inside namespace ns."""
    out, i = [], 0
    while i < len(lines):
        m = QUALIFIED_SPECIALIZATION.match(lines[i + 1].rstrip("\n")) if i + 1 < len(lines) else None
        if lines[i].strip() == "template <>" and m:
            depth, j, opened = 0, i + 1, False
            while j < len(lines):
                for c in code_part(lines[j]):
                    depth += c == "{"
                    depth -= c == "}"
                    opened = opened or c == "{"
                if opened and depth == 0:
                    break
                j += 1
            out.append("namespace %s {\n" % m.group(2))
            out.append(lines[i])
            out.append("%s %s\n" % (m.group(1), m.group(3)))
            out.extend(lines[i + 2:j + 1])
            out.append("}  // namespace %s\n" % m.group(2))
            i = j + 1
            continue
        out.append(lines[i])
        i += 1
    return out


def convert(lines):
    lines = unqualify(lines)
    out = []
    stack = []  # one entry per open brace: True for a namespace/class scope
    statement = ""  # the code since the last ; { or }
    block = []  # the // lines waiting for what follows them
    seen_code = False
    file_doc_done = False

    def at_scope():
        return all(stack)

    def flush(next_line):
        nonlocal file_doc_done
        if not block:
            return
        texts = [re.sub(r"^\s*//\s?", "", b) for b in block]
        indent = re.match(r"^\s*", block[0]).group(0)
        is_rule = all(re.fullmatch(r"[-=\s]*", t) or t.startswith("---") for t in texts)
        if not seen_code and not file_doc_done:
            file_doc_done = True
            out.append(indent + "/// @file")
            out.extend(indent + "/// " + escape(t) for t in texts)
        elif (at_scope() and next_line.strip() and not next_line.lstrip().startswith("#")
              and not is_rule):
            out.extend(indent + "/// " + escape(t) for t in texts)
        else:
            out.extend(block)
        block.clear()

    for raw in lines:
        line = raw.rstrip("\n")
        stripped = line.strip()
        if stripped.startswith("//") and not stripped.startswith("///"):
            block.append(line)
            continue
        flush(line)
        if stripped.startswith("#"):
            out.append(line)
            continue
        if stripped:
            seen_code = True
        m = TRAILING.match(line)
        if m and at_scope() and "NOLINT" not in m.group("text"):
            line = m.group("code") + m.group("gap") + "///< " + escape(m.group("text"))
        for c in code_part(line):
            if c == "{":
                stack.append(bool(SCOPE_WORDS.search(statement)) and all(stack))
                statement = ""
            elif c == "}":
                if stack:
                    stack.pop()
                statement = ""
            elif c == ";":
                statement = ""
            else:
                statement += c
        statement += " "
        out.append(line)
    flush("")
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        lines = f.readlines()
    sys.stdout.write("\n".join(convert(lines)) + "\n")


if __name__ == "__main__":
    main()
