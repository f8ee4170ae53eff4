# The virtual board's port runs every task as a context of the virtual CPU.
target_link_libraries(t36_kernel PUBLIC t36_sim)
