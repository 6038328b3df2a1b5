"""Makes one real report archive: the built PelmoHelper under Wine, in a prefix
of its own with the fake vendor installation, run from the main product's
folder as the product itself does. The archive is copied to OUT.

    python3 bench/desk/real_archive.py OUT.zip [PREFIX]

The benchmark varies copies of this archive; it is also a handy sample.
"""
import os
import pathlib
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
out = pathlib.Path(sys.argv[1]).resolve()
prefix = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else ROOT / "build" / "desk-prefix").resolve()
build = ROOT / "build" / "i686"
os.environ.update(PELMO_WINEPREFIX=str(prefix), PELMO_WINE_RUN=str(build / "wine-run"), PELMO_BUILD=str(build),
                  PELMO_SOURCE=str(ROOT))
sys.path.insert(0, str(ROOT / "tests" / "helper" / "harness"))
import pelmo  # noqa: E402
import vendor  # noqa: E402

prefix_sh = ROOT / "tests" / "helper" / "harness" / "prefix.sh"
subprocess.run([str(prefix_sh), "setup", str(prefix), str(build / "tests" / "fake-commands")], check=True,
               stdout=subprocess.DEVNULL)
try:
    vendor.install()
    for name, built in (("PelmoTestHost.exe", build / "tests" / "PelmoTestHost.exe"),
                        ("PelmoHelper.dll", build / "PelmoHelper.dll")):
        shutil.copyfile(built, pelmo.to_unix(vendor.MLV + name))
    run = pelmo.run_gathering([], host=pelmo.to_unix(vendor.MLV + "PelmoTestHost.exe"),
                              dll=pelmo.to_unix(vendor.MLV + "PelmoHelper.dll"))
    out.parent.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(run.archive_unix, out)
    print(out)
finally:
    subprocess.run([str(prefix_sh), "stop", str(prefix)], stdout=subprocess.DEVNULL)
