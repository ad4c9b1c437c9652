module treebake/vrx

// The oldest Go it builds with: sync/atomic's Pointer type came in 1.19.
go 1.19
