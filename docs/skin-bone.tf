# vxl render --mode volume's default transfer function: translucent skin
# (soft tissue lies near 64 on the converted CThead) over bone (from 100 up).
# One point a line: level opacity red green blue; levels 0 to 248, the rest
# 0 to 1, opacity per voxel edge of ray. Points are joined by straight lines.
40   0      0.85 0.55 0.45
60   0.035  0.85 0.55 0.45
76   0.035  0.85 0.55 0.45
92   0      0.85 0.55 0.45
100  0      1    0.95 0.85
130  0.6    1    0.95 0.85
248  0.9    1    1    1
