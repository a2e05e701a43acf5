// Reads DER files as Java's key factories do: `java KeySpecReader.java public FILE` through
// X509EncodedKeySpec, `private FILE` through PKCS8EncodedKeySpec. Prints the modulus in hex,
// or the exception and status 1.
import java.math.BigInteger;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyFactory;
import java.security.interfaces.RSAPrivateKey;
import java.security.interfaces.RSAPublicKey;
import java.security.spec.PKCS8EncodedKeySpec;
import java.security.spec.X509EncodedKeySpec;

public class KeySpecReader {
  public static void main(String[] args) throws Exception {
    byte[] der = Files.readAllBytes(Path.of(args[1]));
    KeyFactory factory = KeyFactory.getInstance("RSA");
    try {
      BigInteger modulus = args[0].equals("public")
          ? ((RSAPublicKey) factory.generatePublic(new X509EncodedKeySpec(der))).getModulus()
          : ((RSAPrivateKey) factory.generatePrivate(new PKCS8EncodedKeySpec(der))).getModulus();
      System.out.println(modulus.toString(16).toUpperCase());
    } catch (Exception e) {
      System.out.println(e.getMessage());
      System.exit(1);
    }
  }
}
