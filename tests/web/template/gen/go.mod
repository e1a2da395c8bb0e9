module spindrake/templategen

go 1.19
