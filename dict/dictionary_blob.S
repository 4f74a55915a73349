/* The dictionary file's bytes, placed read-only in the program image. */
    .section .rodata.brinewick_dict, "a"
    .balign 16
    .globl brinewick_dict_start
brinewick_dict_start:
    .incbin BRINEWICK_DICT_PATH
    .globl brinewick_dict_end
brinewick_dict_end:
    .section .note.GNU-stack, "", @progbits
