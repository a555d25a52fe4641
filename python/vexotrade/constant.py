"""Constants shared by the Python side of the kit."""

# The code every call of the C interface returns on success.
CSDK_OPERATE_SUCCESS = 0
