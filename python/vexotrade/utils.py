"""Helpers shared by the Python side of the kit."""

import logging

# c_portal reports failure codes through this logger (warning for failed
# calls, debug for c_status_fail). Handlers and level are the program's
# choice; without any, Python's last-resort handler shows warnings on stderr.
vexotradelogger = logging.getLogger("vexotrade")
