# Bone alone: the skull and spine without the skin over them, for the
# converted CThead (bone from about 100 up). The format is that of
# skin-bone.tf: level opacity red green blue, one point a line.
92   0      1    0.95 0.85
100  0      1    0.95 0.85
130  0.6    1    0.95 0.85
248  0.9    1    1    1
