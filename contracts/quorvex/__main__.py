"""``python -m quorvex run ...``."""

import sys

from quorvex.run.cli import main

sys.exit(main())
