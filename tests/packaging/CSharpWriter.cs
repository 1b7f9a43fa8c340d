// Runs the caller's guide's QuivenUpdate.WriteInstructionFile, for the guide's C# test under Linux Mono:
//   CSharpWriter.exe <instruction file> <new file> <target>
public static class CSharpWriter
{
    public static int Main(string[] args)
    {
        QuivenUpdate.WriteInstructionFile(args[0], args[1], args[2]);
        return 0;
    }
}
