module spindrake/templatebench

go 1.19
