module vesk/bench

go 1.25

require vesk v0.0.0

require github.com/klauspost/compress v1.21.0

replace vesk => ../
