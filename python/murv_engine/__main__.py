"""python -m murv_engine: the murv command line (see murv_engine.cli)."""
import sys

from .cli import main

sys.exit(main())
