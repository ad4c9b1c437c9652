module treebake/vrx

go 1.19
