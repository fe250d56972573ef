# Makes a program's manual page from its --help text, so that both say the
# same: awk -v name=PROGRAM -v version=VERSION [-v summary=TEXT] -f man_page.awk
#
# The text: a first line "PROGRAM – SUMMARY" (without one, `summary` names
# the program), a paragraph "Użycie: ..." for the synopsis, then paragraphs
# of description. Lines indented by spaces (lists, option tables) are kept
# as they are laid out.

function roff(s) {
  gsub(/\\/, "\\(rs", s)
  if (s ~ /^[.']/) s = "\\&" s
  return s
}

function trimmed(s) {
  sub(/^[ \t]+/, "", s)
  sub(/[ \t]+$/, "", s)
  return s
}

function end_paragraph() {
  if (kept) print ".fi"
  kept = 0
  if (synopsis != "") {
    print ".SH SKŁADNIA"
    print roff(synopsis)
    synopsis = ""
  }
  in_synopsis = 0
  in_paragraph = 0
}

BEGIN {
  print ".TH " toupper(name) " 1 \"\" \"ledbridge " version "\" \"ledbridge\""
  print ".SH NAZWA"
}

NR == 1 {
  if (index($0, name " – ") == 1) {
    print name " \\- " roff(substr($0, length(name " – ") + 1))
    next
  }
  print name " \\- " roff(summary)
}

/^[ \t]*$/ {
  end_paragraph()
  next
}

!in_paragraph && /^Użycie: / {
  in_paragraph = 1
  in_synopsis = 1
  synopsis = trimmed(substr($0, length("Użycie: ") + 1))
  next
}

in_synopsis {
  synopsis = synopsis " " trimmed($0)
  next
}

{
  if (!in_paragraph) {
    if (!described) print ".SH OPIS"
    described = 1
    print ".PP"
    in_paragraph = 1
  }
  if (/^ / && !kept) {
    print ".nf"
    kept = 1
  } else if (!/^ / && kept) {
    print ".fi"
    kept = 0
  }
  print roff($0)
}

# The .deb's Polish guide, the example rules and the units, which --help
# (written for every system) cannot name.
END {
  end_paragraph()
  print ".SH ZOBACZ TAKŻE"
  print ".ad l"
  print ".nh"
  print "Pełny opis po polsku: \\fI/usr/share/doc/ledbridge/README.txt.gz\\fR"
  print "(czytaj: \\fBzless\\fR), po angielsku \\fI/usr/share/doc/ledbridge/README.md.gz\\fR."
  if (name == "ledsim") exit
  print ".PP"
  print "Przykładowy plik zasad streamtap, z każdym ustawieniem w komentarzu:"
  print "\\fI/usr/share/doc/ledbridge/rules.txt\\fR."
  print ".PP"
  print "Uruchamianie z systemem: \\fBsystemctl enable \\-\\-now " name "@NAZWA\\fR"
  print "uruchamia program w \\fI/var/lib/ledbridge/NAZWA\\fR jako użytkownik ledbridge"
  print "(" name "@.service; opis w README.txt)."
}
