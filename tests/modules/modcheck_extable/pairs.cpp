// The faulting loads of modcheck_extable and their exception table, out of order. Linked
// last, so that nothing of the image follows the table.
asm(R"(
    .text
    .globl modcheck_load0
modcheck_load0:
.Lload0: lwz 3,0(3)
    blr
.Lfix0: li 3,-14
    blr
    .globl modcheck_load1
modcheck_load1:
.Lload1: lwz 3,0(3)
    blr
.Lfix1: li 3,-14
    blr
    .globl modcheck_load2
modcheck_load2:
.Lload2: lwz 3,0(3)
    blr
.Lfix2: li 3,-14
    blr
    .section __ex_table,"a"
    .align 2
    .long .Lload2,.Lfix2
    .long .Lload0,.Lfix0
    .long .Lload1,.Lfix1
    .previous
)");
