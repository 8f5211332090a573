# Turns a program's usage text (what its -h prints) into man page roff, so the
# page says what -h says. Run with part=synopsis for the usage line, part=body
# for the rest. The shapes of our usage texts:
#   usage: NAME ARGS...        continued by lines indented under it
#   Usage of NAME:             a heading only (the page has its own synopsis)
#   "  TERM" and, below it, lines indented deeper: an item and its description
#   "  TERM  DESCRIPTION": an item on one line, continued by lines indented
#       to the description; a table whose terms fill the column leaves a
#       single space, so the column is learned from the table's other lines
#   an unindented line: running text
# Items whose terms start with "-" are options, the others commands; each kind
# gets its own section.

function trim(s) {
  sub(/^[ \t]+/, "", s)
  sub(/[ \t]+$/, "", s)
  return s
}

# Text as roff prints it: backslashes, minus signs and quotes kept as typed.
function esc(s,    out, i, c) {
  out = ""
  for (i = 1; i <= length(s); i++) {
    c = substr(s, i, 1)
    if (c == "\\") c = "\\e"
    else if (c == "-") c = "\\-"
    else if (c == "'") c = "\\(aq"
    else if (c == "`") c = "\\(ga"
    out = out c
  }
  return out
}

# A line of text, broken at spaces into lines of at most 80 bytes where it can
# be, none of which roff may take for a request.
function put(s,    p) {
  while (length(s) > 80) {
    for (p = 80; p > 1 && substr(s, p, 1) != " "; p--) {}
    if (p <= 1) break
    putLine(substr(s, 1, p - 1))
    s = substr(s, p + 1)
  }
  putLine(s)
}

function putLine(s) {
  if (substr(s, 1, 1) == ".") s = "\\&" s
  print s
}

# An item's term: option and command names bold, placeholders italic.
function term(s, isFirst,    n, words, i, w, lead, core, tail, out) {
  n = split(s, words, " ")
  out = ""
  for (i = 1; i <= n; i++) {
    w = words[i]
    match(w, /^\[*/); lead = substr(w, 1, RLENGTH)
    tail = w; sub(/^.*[^],.]/, "", tail)
    core = substr(w, length(lead) + 1, length(w) - length(lead) - length(tail))
    if (core ~ /^-/ || (i == 1 && isFirst)) core = "\\fB" esc(core) "\\fR"
    else if (core ~ /^[A-Z][][A-Z0-9_:.-]*$/ || core == "string") core = "\\fI" esc(core) "\\fR"
    else core = esc(core)
    out = out (i > 1 ? " " : "") esc(lead) core esc(tail)
  }
  return out
}

function isItem(l) { return l ~ /^  [^ \t]/ }
function isBlank(l) { return l ~ /^[ \t]*$/ }

# Where a one-line item's description starts, or 0 when the line has only a term.
function gapColumn(l,    rest, p) {
  rest = substr(l, 3)
  p = index(rest, "  ")
  if (p == 0) return 0
  while (substr(rest, p, 1) == " ") p++
  return p + 2
}

{ line[++n] = $0 }

END {
  # The description column of one-line items: the commonest in the text.
  best = 0
  for (i = 1; i <= n; i++) {
    if (!isItem(line[i]) || (c = gapColumn(line[i])) == 0) continue
    if (++count[c] > count[best]) best = c
  }

  i = 1
  synopsis = ""
  if (line[1] ~ /^usage: /) {
    synopsis = substr(line[1], 8)
    for (i = 2; i <= n && line[i] ~ /^   +[^ ]/; i++) synopsis = synopsis " " trim(line[i])
  } else if (line[1] ~ /^Usage of /) {
    i = 2
  }
  if (part == "synopsis") {
    if (synopsis != "") put(term(synopsis, 1))
    exit
  }

  section = ""
  text = 0  # inside running text
  for (; i <= n; i++) {
    l = line[i]
    if (isBlank(l)) {
      text = 0
      continue
    }
    if (isItem(l)) {
      c = gapColumn(l)
      if (c == 0 && best > 0 && length(l) >= best && substr(l, best - 1, 1) == " " && substr(l, best, 1) != " ")
        c = best
      name = c ? trim(substr(l, 1, c - 1)) : trim(l)
      desc = c ? trim(substr(l, c)) : ""
      kind = name ~ /^-/ ? "OPTIONS" : "COMMANDS"
      if (kind != section) print ".SH " kind
      section = kind
      print ".TP"
      put(term(name, kind == "COMMANDS"))
      if (desc != "") put(esc(desc))
      while (i < n && !isBlank(line[i + 1]) && !isItem(line[i + 1]) && line[i + 1] ~ /^[ \t]/)
        put(esc(trim(line[++i])))
      text = 0
      continue
    }
    if (!text && l ~ /^[^ \t]/) print ".PP"
    text = 1
    put(esc(trim(l)))
  }
}
