"""The Python side of the vexotrade kit around the `c_portal` extension module."""
