"""``python -m quorvex run ...``."""

import sys

from quorvex_mod_fund.tools.cli import main

sys.exit(main())
