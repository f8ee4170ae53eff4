# The Cortex-M33 port needs nothing beyond the register layer the kernel links.
