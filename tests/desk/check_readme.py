"""The README's table reference must be the one made from the table
declaration. With --write, puts the made text into the README.

    check_readme.py DESK_TABLES README.md [--write]"""
import subprocess
import sys

BEGIN = "<!-- desk tables: made by desk_tables, checked by desk.readme.tables -->\n"
END = "<!-- end of desk tables -->\n"

tool, readme = sys.argv[1], sys.argv[2]
made = subprocess.run([tool], capture_output=True, text=True, check=True).stdout
text = open(readme, encoding="utf-8").read()
if BEGIN not in text or END not in text:
    sys.exit("README.md has no desk tables section")
head, rest = text.split(BEGIN, 1)
current, tail = rest.split(END, 1)
if current == made:
    print("README table reference is current")
    sys.exit(0)
if "--write" in sys.argv:
    open(readme, "w", encoding="utf-8").write(head + BEGIN + made + END + tail)
    print("README table reference written")
    sys.exit(0)
sys.exit("README table reference differs from the declaration; run check_readme.py --write")
